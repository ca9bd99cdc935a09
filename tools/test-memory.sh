#!/usr/bin/env bash
# Runs the whole testthat suite under one memory checker and exits non-zero
# on any report:
#
#   bash tools/test-memory.sh asan      GCC AddressSanitizer and
#                                       UndefinedBehaviorSanitizer: VORN is
#                                       built with both, the stock R runs
#                                       with the ASan runtime preloaded
#   bash tools/test-memory.sh valgrind  R under valgrind's memcheck
#   bash tools/test-memory.sh bounds    R_C_BOUNDS_CHECK=yes: guard bytes
#                                       around every .C argument
#
# VORN is installed from a clean copy of the working tree into a private,
# temporary library, and the tests refuse to run against any other copy.
# Small vectors live in R's own memory pools, whose edges valgrind and ASan
# cannot see; the bounds check covers those, and some tests pass every
# argument at lengths that leave the pools.
#
# Environment: R and RSCRIPT name the R front ends (default R, Rscript);
# TEST_FILTER restricts the run to the test files it matches (testthat's
# filter); KEEP_WORK=1 keeps the temporary directory for inspection.
set -euo pipefail

check=${1:-}
root=$(cd "$(dirname "$0")/.." && pwd)
PRIVATE_BUILD_NAME="memory check${check:+ ($check)}"
# shellcheck source=tools/private-build.sh
. "$root/tools/private-build.sh"

case "$check" in
  asan | valgrind | bounds) ;;
  *) echo "usage: $0 asan|valgrind|bounds" >&2; exit 2 ;;
esac

private_workdir "memory-$check"
pkg=$work/VORN
lib=$work/lib
log=$work/install.log
private_copy "$root" "$pkg"
tests=(--lib="$lib" --tests="$pkg/tests/testthat"
       ${TEST_FILTER:+--filter="$TEST_FILTER"})
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

case "$check" in
  asan)
    flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    private_makevars "$work/Makevars" "$flags"
    echo "LDFLAGS = -fsanitize=address,undefined" >>"$work/Makevars"
    # The load test at the end of the installation would run without the
    # runtime preloaded, which ASan refuses; the tests load the package.
    private_install "$pkg" "$lib" "$log" "$work/Makevars" --no-test-load
    private_compile_lines "$log" "$flags" "$pkg"
    # both libraries: the fit and the data engine
    for so in "$lib/VORN/libs/VORN.so" "$lib/VORN/libs/VORNengine.so"; do
      ldd "$so" | grep -q libasan || private_fail "$so is not linked to libasan"
      ldd "$so" | grep -q libubsan || private_fail "$so is not linked to libubsan"
    done
    runtime=$("$R" CMD config CXX | awk '{print $1}')
    runtime=$($runtime -print-file-name=libasan.so)
    [ -f "$runtime" ] || private_fail "no ASan runtime at $runtime"
    echo "== preloading $runtime"
    # R itself frees little at exit, so leak reports would be about R.
    LD_PRELOAD="$runtime" \
      ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      "$RSCRIPT" "$root/tools/run-tests.R" "${tests[@]}" ||
      private_fail "tests failed or a sanitizer reported an error"
    ;;
  valgrind)
    private_install "$pkg" "$lib" "$log"
    vlog=$work/valgrind.log
    "$R" -d "valgrind --error-exitcode=1 --log-file=$vlog" --vanilla \
      --no-echo -f "$root/tools/run-tests.R" --args "${tests[@]}" ||
      { cat "$vlog" >&2; private_fail "tests failed or valgrind reported errors"; }
    grep -E "ERROR SUMMARY|definitely lost|in use at exit" "$vlog" || true
    # One summary per valgrind process; every one must count no errors.
    summaries=$(grep -c "ERROR SUMMARY:" "$vlog" || true)
    clean=$(grep -c "ERROR SUMMARY: 0 errors" "$vlog" || true)
    [ "$summaries" -gt 0 ] && [ "$summaries" = "$clean" ] ||
      { cat "$vlog" >&2; private_fail "valgrind reported errors"; }
    ;;
  bounds)
    private_install "$pkg" "$lib" "$log"
    R_C_BOUNDS_CHECK=yes "$RSCRIPT" "$root/tools/run-tests.R" "${tests[@]}" ||
      private_fail "tests failed with R_C_BOUNDS_CHECK=yes"
    ;;
esac
echo "memory check passed ($check)"
