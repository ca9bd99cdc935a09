#!/usr/bin/env bash
# Installs VORN with link-time optimisation (R CMD INSTALL --use-LTO and
# LTO_OPT = -flto, as CRAN's LTO check does), fails on any compiler or
# linker warning, in particular -Wlto-type-mismatch, which GCC gives when
# one object declares a function with other types than its definition, and
# reruns the bit-exact tests against that build.
#
# To show that the check can fire, a copy of the sources whose init.cpp
# declares the routines with wrong types instead of including vorn.h is
# built the same way and must draw the warning.
#
# Environment: R and RSCRIPT name the R front ends (default R, Rscript);
# KEEP_WORK=1 keeps the temporary directory for inspection.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
PRIVATE_BUILD_NAME="LTO test"
# shellcheck source=tools/private-build.sh
. "$root/tools/private-build.sh"

private_workdir "lto"
echo "LTO_OPT = -flto" >"$work/Makevars"

# 1. The mismatch probe.
probe=$work/probe
private_copy "$root" "$probe"
grep -q '^#include "vorn.h"$' "$probe/src/init.cpp" ||
  private_fail "init.cpp does not include vorn.h"
sed -i 's/^#include "vorn.h"$/extern "C" float Coordinate_MCP(int *);\
extern "C" double Sgn(double);\
extern "C" double S_func(double, double);\
extern "C" double Solve_eq(double, double, double);\
extern "C" double Norm2(const double *, const double *, int);/' \
  "$probe/src/init.cpp"
private_install "$probe" "$work/probe-lib" "$work/probe.log" \
  "$work/Makevars" --use-LTO --no-test-load
grep -q -- "-Wlto-type-mismatch" "$work/probe.log" ||
  { cat "$work/probe.log" >&2
    private_fail "a mismatched declaration drew no -Wlto-type-mismatch"; }
echo "== a mismatched declaration draws the warning:"
grep -A1 -- "-Wlto-type-mismatch" "$work/probe.log"

# 2. The package itself.
pkg=$work/VORN
lib=$work/lib
log=$work/install.log
private_copy "$root" "$pkg"
private_install "$pkg" "$lib" "$log" "$work/Makevars" --use-LTO
private_compile_lines "$log" -flto "$pkg"
# (lto-wrapper says when it links its partitions one after the other,
# which -flto without a job count does once the code is large enough: a
# note on the build, not on the code)
warnings=$(grep -iE "warning" "$log" |
  grep -vE "lto-wrapper: warning: using serial compilation of [0-9]+ LTRANS jobs" ||
  true)
if [ -n "$warnings" ]; then
  cat "$log" >&2
  private_fail "the LTO build gave warnings"
fi
echo "== no warnings in the LTO build"

private_bit_exact_tests "$pkg" "$lib" ||
  private_fail "tests failed against the LTO build"
echo "LTO test passed"
