#!/usr/bin/env bash
# Rebuilds VORN into a private, temporary library with -O3 -march=native,
# the setting under which GCC fuses a*b + c into one multiply-add when the
# source allows it, and reruns the bit-exact tests (test-reference.R and
# test-registration.R) against that build. Exits non-zero if the build does
# not get the flags, if the tests load another copy of VORN, or if any test
# fails.
#
# Environment: R and RSCRIPT name the R front ends (default R, Rscript);
# NATIVE_FLAGS overrides the flags (default "-O3 -march=native");
# KEEP_WORK=1 keeps the temporary directory for inspection.
set -euo pipefail

flags=${NATIVE_FLAGS:--O3 -march=native}
root=$(cd "$(dirname "$0")/.." && pwd)
PRIVATE_BUILD_NAME="native-flags test"
# shellcheck source=tools/private-build.sh
. "$root/tools/private-build.sh"

private_workdir "native-flags"
pkg=$work/VORN
lib=$work/lib
log=$work/install.log

private_copy "$root" "$pkg"
private_makevars "$work/Makevars" "$flags"
echo "== user Makevars"
cat "$work/Makevars"
private_install "$pkg" "$lib" "$log" "$work/Makevars"

# Every C++ source must have been compiled with the flags, and with -O3 as
# the last optimisation setting on its command line.
lines=$(private_compile_lines "$log" "$flags" "$pkg")
while read -r line; do
  echo "$line"
  last_opt=$(echo "$line" | grep -oE -- '(^| )-O[0-9a-z]*' | tail -n 1 | tr -d ' ')
  [ "$last_opt" = -O3 ] || private_fail "compiled with $last_opt, not -O3: $line"
done <<<"$lines"
so=$lib/VORN/libs/VORN.so

# The flags can fuse: without the contraction pragma, fit.cpp compiles to
# fused multiply-adds on this machine. If it does not (no FMA on the CPU),
# the rebuild cannot show a contraction fault, which is said here.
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

tests_ok=1
private_bit_exact_tests "$pkg" "$lib" || tests_ok=0
[ -z "$fused_problem" ] || private_fail "$fused_problem"
[ "$tests_ok" = 1 ] || private_fail "tests failed against the $flags build"
echo "native-flags test passed ($flags)"
