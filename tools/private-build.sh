# Functions shared by the scripts that rebuild VORN with other compiler or
# linker settings and test that build. Source it; it sets nothing else.
#
# Environment: R and RSCRIPT name the R front ends (default R, Rscript).

R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
private_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

private_fail() {
  echo "${PRIVATE_BUILD_NAME:-private build}: $*" >&2
  exit 1
}

# private_workdir NAME: makes a temporary directory, sets work to it and
# removes it on exit, unless KEEP_WORK=1 asks to keep it for inspection.
private_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-$1.XXXXXX")
  if [ "${KEEP_WORK:-0}" = 1 ]; then
    echo "work directory: $work"
  else
    trap 'rm -rf "$work"' EXIT
  fi
}

# private_copy ROOT DEST: a clean copy of the package sources in ROOT,
# without version control, build output or object files, so that stale
# objects are never reused and ROOT is left alone.
private_copy() {
  mkdir -p "$2"
  tar -C "$1" \
    --exclude=./.git --exclude=./build --exclude='*.Rcheck' \
    --exclude='VORN_*.tar.gz' --exclude='*.o' --exclude='*.so' \
    --exclude='*.dll' -cf - . | tar -C "$2" -xf -
}

# private_makevars FILE FLAGS...: a user Makevars giving every C++ flags
# variable of this R's Makeconf (CXXFLAGS, and CXX<nn>FLAGS, which R uses
# when a package asks for a standard) the flags FLAGS.
private_makevars() {
  local file=$1 makeconf vars v
  shift
  makeconf=$("$R" RHOME)/etc/Makeconf
  [ -f "$makeconf" ] || private_fail "no Makeconf at $makeconf"
  vars=$(sed -n 's/^\(CXX[0-9]*FLAGS\) *=.*/\1/p' "$makeconf" | sort -u)
  echo "$vars" | grep -qx CXXFLAGS || private_fail "Makeconf defines no CXXFLAGS"
  for v in $vars; do echo "$v = $*"; done >"$file"
}

# private_install PKG LIB LOG [MAKEVARS [INSTALL-OPTIONS...]]: installs the
# package sources PKG into the library LIB, the compiler's output in LOG,
# with the user Makevars MAKEVARS if given (an empty string for none).
private_install() {
  local pkg=$1 lib=$2 log=$3 makevars=${4:-}
  shift 3
  [ $# -gt 0 ] && shift
  mkdir -p "$lib"
  echo "== installing into $lib"
  if ! R_MAKEVARS_USER="${makevars:-/dev/null}" "$R" CMD INSTALL \
      --no-multiarch "$@" --library="$lib" "$pkg" >"$log" 2>&1; then
    cat "$log" >&2
    private_fail "installation failed"
  fi
  [ -f "$lib/VORN/libs/VORN.so" ] || private_fail "no VORN.so in $lib"
}

# private_compile_lines LOG FLAG PKG: prints the compile line of every C++
# source of PKG (the data engine's in src/engine and the fits' helpers in
# src/fits included) in the log and fails unless each one carries FLAG.
private_compile_lines() {
  local log=$1 flag=$2 pkg=$3 src base line n=0
  for src in "$pkg"/src/*.cpp "$pkg"/src/engine/*.cpp "$pkg"/src/fits/*.cpp; do
    # the second library's sources are compiled as engine/NAME.cpp and
    # fits/NAME.cpp
    base=${src#"$pkg"/src/}
    n=$((n + 1))
    line=$(grep -E -- "-c +$base( |$)" "$log" | tail -n 1 || true)
    [ -n "$line" ] || { cat "$log" >&2; private_fail "no compile line for $base"; }
    echo "$line"
    case " $line " in
      *" $flag "*) ;;
      *) private_fail "'$flag' missing from the compile line of $base" ;;
    esac
  done
  [ "$n" -gt 0 ] || private_fail "no C++ sources in $pkg/src"
}

# private_bit_exact_tests PKG LIB: the bit-exact tests of PKG (the fit
# against its R model, and the registered routine) against the VORN
# installed in LIB, and no other copy.
private_bit_exact_tests() {
  echo "== running the bit-exact tests"
  R_LIBS="$2${R_LIBS:+:$R_LIBS}" "$RSCRIPT" "$private_tools/run-tests.R" \
    --lib="$2" --filter='^(reference|registration)$' \
    --tests="$1/tests/testthat"
}
