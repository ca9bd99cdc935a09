#!/usr/bin/env bash
# Rebuilds VORN into a private, temporary library with -O3 -march=native,
# the setting under which GCC fuses a*b + c into one multiply-add when the
# source allows it, and reruns the bit-exact tests (test-reference.R and
# test-registration.R) against that build. Exits non-zero if the build does
# not get the flags, if the tests load another copy of VORN, or if any test
# fails.
#
# The working tree is copied first, without object files, so that stale
# objects in src/ are not reused and src/ is left alone.
#
# Environment: R and RSCRIPT name the R front ends (default R, Rscript);
# NATIVE_FLAGS overrides the flags (default "-O3 -march=native");
# KEEP_WORK=1 keeps the temporary directory for inspection.
set -euo pipefail

R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
flags=${NATIVE_FLAGS:--O3 -march=native}
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-native-flags.XXXXXX")
if [ "${KEEP_WORK:-0}" = 1 ]; then
  echo "work directory: $work"
else
  trap 'rm -rf "$work"' EXIT
fi
pkg=$work/VORN
lib=$work/lib
mkdir -p "$pkg" "$lib"

fail() {
  echo "native-flags test: $*" >&2
  exit 1
}

# 1. A clean copy of the package sources.
tar -C "$root" \
  --exclude=./.git --exclude=./build --exclude='*.Rcheck' \
  --exclude='VORN_*.tar.gz' --exclude='*.o' --exclude='*.so' \
  --exclude='*.dll' -cf - . | tar -C "$pkg" -xf -

# 2. A user Makevars setting the flags. R compiles C++ with CXXFLAGS when a
# package asks for no particular standard and with CXX<nn>FLAGS when it
# does, so every such variable this R's Makeconf defines gets the flags.
makeconf=$("$R" RHOME)/etc/Makeconf
[ -f "$makeconf" ] || fail "no Makeconf at $makeconf"
vars=$(sed -n 's/^\(CXX[0-9]*FLAGS\) *=.*/\1/p' "$makeconf" | sort -u)
echo "$vars" | grep -qx CXXFLAGS || fail "Makeconf defines no CXXFLAGS"
makevars=$work/Makevars
for v in $vars; do echo "$v = $flags"; done > "$makevars"
echo "== user Makevars ($makevars)"
cat "$makevars"

# 3. Build and install into the private library.
log=$work/install.log
echo "== installing into $lib"
if ! R_MAKEVARS_USER="$makevars" "$R" CMD INSTALL --no-multiarch \
    --library="$lib" "$pkg" >"$log" 2>&1; then
  cat "$log" >&2
  fail "installation failed"
fi

# Every C++ source must have been compiled, with the flags as the last
# optimisation setting on its command line.
n_src=0
for src in "$pkg"/src/*.cpp; do
  base=$(basename "$src")
  n_src=$((n_src + 1))
  line=$(grep -E -- "-c +$base( |$)" "$log" | tail -n 1 || true)
  [ -n "$line" ] || { cat "$log" >&2; fail "no compile line for $base"; }
  echo "$line"
  case " $line " in
    *" $flags "*) ;;
    *) fail "'$flags' missing from the compile line of $base" ;;
  esac
  last_opt=$(echo "$line" | grep -oE -- '(^| )-O[0-9a-z]*' | tail -n 1 | tr -d ' ')
  [ "$last_opt" = -O3 ] || fail "$base is compiled with $last_opt, not -O3"
done
[ "$n_src" -gt 0 ] || fail "no C++ sources in $pkg/src"

so=$lib/VORN/libs/VORN.so
[ -f "$so" ] || fail "no $so after installation"

# 4. The flags can fuse: without the contraction pragma, fit.cpp compiles
# to fused multiply-adds on this machine. If it does not (no FMA on the
# CPU), the rebuild cannot show a contraction fault, which is said here.
fused_problem=
if command -v objdump >/dev/null 2>&1; then
  fma='vf(n)?m(add|sub)(add|sub)?[0-9]+[sp][sd]'
  probe=$work/probe
  mkdir -p "$probe"
  cp "$pkg"/src/*.h "$probe"/
  sed 's/^#include "fp_order.h"$//' "$pkg/src/fit.cpp" >"$probe/fit.cpp"
  cxx=$("$R" CMD config CXX)
  # shellcheck disable=SC2086
  $cxx $("$R" CMD config --cppflags) -fpic $flags -c "$probe/fit.cpp" \
    -o "$probe/fit.o"
  n_fused=$(objdump -d "$probe/fit.o" | grep -cE "$fma" || true)
  if [ "$n_fused" -gt 0 ]; then
    echo "== without the contraction pragma fit.cpp has $n_fused fused multiply-adds"
  else
    echo "== warning: no fused multiply-adds even without the pragma;" \
         "this machine cannot show contraction faults" >&2
  fi
  n_fused=$(objdump -d "$so" | grep -cE "$fma" || true)
  if [ "$n_fused" -eq 0 ]; then
    echo "== the installed library holds no fused multiply-adds"
  else
    # Reported after the tests, which show what the fusing changes.
    fused_problem="the installed library holds $n_fused fused multiply-adds"
    echo "== $fused_problem" >&2
  fi
else
  echo "== objdump not found; not inspecting the machine code"
fi

# 5. The tests, against the private library only.
cat >"$work/run.R" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
tests <- args[2]
where <- normalizePath(find.package("VORN"))
if (dirname(where) != lib) {
  stop("VORN would be loaded from ", where, ", not from ", lib)
}
suppressPackageStartupMessages(library(VORN))
from_lib <- function() {
  so <- normalizePath(getLoadedDLLs()[["VORN"]][["path"]])
  if (!startsWith(so, paste0(lib, "/"))) {
    stop("VORN.so was loaded from ", so, ", not from ", lib)
  }
  so
}
cat("testing", from_lib(), "\n")
library(testthat)
res <- test_dir(tests, filter = "^(reference|registration)$",
                package = "VORN", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
invisible(from_lib())
df <- as.data.frame(res)
ran <- sort(unique(basename(df$file)))
if (!identical(ran, c("test-reference.R", "test-registration.R"))) {
  stop("expected both test files to run, ran: ", paste(ran, collapse = ", "))
}
bad <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(df$passed), bad,
            sum(df$skipped)))
if (bad > 0) quit(status = 1)
EOF
echo "== running the bit-exact tests"
tests_ok=1
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$RSCRIPT" "$work/run.R" "$lib" \
  "$pkg/tests/testthat" || tests_ok=0
[ -z "$fused_problem" ] || fail "$fused_problem"
[ "$tests_ok" = 1 ] || fail "tests failed against the $flags build"
echo "native-flags test passed ($flags)"
