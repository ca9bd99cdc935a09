#!/usr/bin/env bash
# Compiles and links every compiled file of the package for Windows
# (x86_64-w64-mingw32, the target of Rtools) and for 64-bit ARM Linux
# (aarch64-linux-gnu) with Debian's cross compilers and this R's headers,
# and fails on any error or warning.
#
# Each target builds a copy of src/ through the package's own make file
# (Makevars.win or Makevars), read with a small Makeconf in the place of
# R's: the compile rule and link command of R's make files for that
# platform (share/make/winshlib.mk on Windows), R's warning flags made
# errors. For Windows an import library of R.dll is made from the R API
# symbols the objects use (taken from this R's libR.so), so that both DLLs
# link as they do with Rtools; the data engine must then export nothing
# but R_init_VORNengine. Nothing here runs the code: it proves the sources
# and the link rules build on these targets.
#
# Environment: R names R (default R); KEEP_WORK=1 keeps the temporary
# directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cross.XXXXXX")
if [ "${KEEP_WORK:-0}" = 1 ]; then
  echo "== work directory kept: $work"
else
  trap 'rm -rf "$work"' EXIT
fi

fail() { echo "cross-compile: $*" >&2; exit 1; }

r_include=$("$R" RHOME)/include
[ -f "$r_include/R.h" ] ||
  r_include=$("$R" CMD config --cppflags | sed 's/^-I//')
[ -f "$r_include/R.h" ] || fail "R's headers not found"
r_lib=$("$R" RHOME)/lib/libR.so
[ -f "$r_lib" ] || fail "libR.so not found (R built without --enable-R-shlib?)"
# the C++ standard this R compiles packages with, and C++17, the default
# from R 4.3 on (and so of current Rtools)
r_std=$("$R" CMD config CXX | grep -o -- '-std=[^ ]*' || true)
stds=$(printf '%s\n' "${r_std:--std=gnu++14}" -std=gnu++17 | sort -u)
# the warning flags CRAN compiles packages with, made errors
warnings="-Wall -pedantic -Werror"

# target, compiler, the package's make file, what the libraries are called
targets="x86_64-w64-mingw32 aarch64-linux-gnu"
compiler_x86_64_w64_mingw32=x86_64-w64-mingw32-g++-posix
compiler_aarch64_linux_gnu=aarch64-linux-gnu-g++

for std in $stds; do
for target in $targets; do
  var=compiler_${target//-/_}
  cxx=${!var}
  command -v "$cxx" >/dev/null ||
    fail "$cxx is missing (tools/install-deps.sh installs it)"
  dir=$work/$target$std
  mkdir -p "$dir"
  (cd "$root" && tar --exclude='*.o' --exclude='*.so' --exclude='*.dll' \
    -cf - src) | tar -C "$dir" -xf -
  objects=$(cd "$dir/src" && ls *.cpp | sed 's/\.cpp$/.o/' | tr '\n' ' ')
  case $target in
    *mingw32)
      makevars=Makevars.win
      ext=.dll
      pic=""
      # the link rule of winshlib.mk; LIBR names the import library below
      shlib_rule='$(SHLIB): $(OBJECTS)
	$(SHLIB_LD) -shared $(DLLFLAGS) -o $@ $(OBJECTS) $(ALL_LIBS)'
      libr="-L$dir/R -lR"
      link_vars="SHLIB_LD = \$(CXX)
DLLFLAGS = -static-libgcc"
      ;;
    *)
      makevars=Makevars
      ext=.so
      pic=-fpic
      shlib_rule='$(SHLIB): $(OBJECTS)
	$(SHLIB_LINK) -o $@ $(OBJECTS) $(ALL_LIBS)'
      libr=""
      link_vars="SHLIB_LD = \$(CXX)
SHLIB_LINK = \$(SHLIB_LD) -shared"
      ;;
  esac
  [ -f "$dir/src/$makevars" ] || fail "src/$makevars is missing"
  cat >"$dir/Makeconf" <<EOF
CXX = $cxx $std
CXXFLAGS = -O2 $warnings
CXXPICFLAGS = $pic
CXX_VISIBILITY = -fvisibility=hidden
SHLIB_EXT = $ext
LIBR = $libr
$link_vars
ALL_CPPFLAGS = -I"$r_include" -DNDEBUG \$(PKG_CPPFLAGS)
ALL_CXXFLAGS = \$(PKG_CXXFLAGS) \$(CXXPICFLAGS) \$(CXXFLAGS)
ALL_LIBS = \$(PKG_LIBS) \$(SHLIB_LIBADD) \$(LIBR)
.SUFFIXES:
.SUFFIXES: .cpp .o
.cpp.o:
	\$(CXX) \$(ALL_CPPFLAGS) \$(ALL_CXXFLAGS) -c \$< -o \$@
cross-objects: \$(OBJECTS) \$(ENGINE_OBJECTS) \$(FITS_OBJECTS)
$shlib_rule
EOF
  # SHLIB and OBJECTS on the command line, as R CMD SHLIB passes them
  mk() {
    make --no-print-directory -C "$dir/src" -f "$makevars" -f "$dir/Makeconf" \
      SHLIB="VORN$ext" OBJECTS="$objects" "$@"
  }
  echo "== $target $std: compiling with $cxx $std $warnings"
  mk cross-objects
  if [ "$ext" = .dll ]; then
    # An import library for R.dll: the symbols the objects take from R
    # (R's headers declare its variables dllimport: __imp_R_NilValue).
    mkdir -p "$dir/R"
    nm -D --defined-only "$r_lib" | awk '{print $NF}' | sed 's/@.*//' |
      sort -u >"$dir/R/exported"
    (cd "$dir/src" && x86_64-w64-mingw32-nm -u ./*.o engine/*.o fits/*.o) |
      awk '{print $NF}' | sed 's/^__imp_//' | sort -u >"$dir/R/used"
    { echo "LIBRARY R.dll"; echo "EXPORTS"
      comm -12 "$dir/R/exported" "$dir/R/used"; } >"$dir/R/R.def"
    x86_64-w64-mingw32-dlltool -d "$dir/R/R.def" -D R.dll \
      -l "$dir/R/libR.dll.a"
  fi
  echo "== $target $std: linking through src/$makevars"
  mk all
  for lib in VORN VORNengine; do
    [ -f "$dir/src/$lib$ext" ] || fail "$target: $lib$ext was not built"
  done
  case $target in
    *mingw32)
      x86_64-w64-mingw32-objdump -f "$dir/src/VORNengine.dll" |
        grep -q 'pei-x86-64' || fail "$target: VORNengine.dll is no x86-64 DLL"
      exports=$(x86_64-w64-mingw32-objdump -p "$dir/src/VORNengine.dll" |
        awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
             on && NF == 0 {on = 0} on {print $NF}')
      ;;
    *)
      aarch64-linux-gnu-readelf -h "$dir/src/VORNengine.so" |
        grep -q 'AArch64' || fail "$target: VORNengine.so is no AArch64 library"
      exports=$(aarch64-linux-gnu-readelf --dyn-syms -W \
        "$dir/src/VORNengine.so" |
        awk '$4 == "FUNC" && $5 == "GLOBAL" && $7 != "UND" {print $8}' |
        sed 's/@.*//')
      ;;
  esac
  # (weak template instances left aside, as the native build has them too)
  [ "$exports" = R_init_VORNengine ] ||
    fail "$target: VORNengine exports $(echo $exports)," \
      "not R_init_VORNengine alone"
  echo "== $target $std: VORN$ext and VORNengine$ext built;" \
    "the engine exports only R_init_VORNengine"
done
done
echo "== cross-compile: every compiled file builds for" $targets "with" $stds
