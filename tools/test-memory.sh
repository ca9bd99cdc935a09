#!/usr/bin/env bash
# Runs the test files that reach VORN's compiled code under memory checkers
# and exits non-zero on any report:
#
#   bash tools/test-memory.sh CHECK...     CHECK is one or more of:
#
#   asan      GCC AddressSanitizer and UndefinedBehaviorSanitizer: VORN is
#             built with both, the stock R runs with the ASan runtime
#             preloaded
#   valgrind  R under valgrind's memcheck
#   bounds    R_C_BOUNDS_CHECK=yes: guard bytes around every .C argument
#
# VORN is installed from a clean copy of the working tree into private,
# temporary libraries, one per set of compiler flags (valgrind and bounds
# share the plain build), and the tests refuse to run against any other
# copy. Small vectors live in R's own memory pools, whose edges valgrind
# and ASan cannot see; the bounds check covers those, and some tests pass
# every argument at lengths that leave the pools.
#
# Environment: R and RSCRIPT name the R front ends (default R, Rscript);
# TEST_FILTER replaces the list of test files below by a testthat filter
# (TEST_FILTER=. runs the whole suite); MEMORY_JOBS (default nproc) is how
# many valgrind processes run at once, one per test file; KEEP_WORK=1
# keeps the temporary directory for inspection.
set -euo pipefail

# The test files run under the checkers. To decide about a file, run
#   Rscript tools/native-test-files.R --kept=reference,path,fit,cv
# which lists for every test file its calls of compiled code and the
# features of their arguments (length past R's small-vector pools or not,
# non-finite values, all zeros) that no file kept here shows. A file
# belongs here if it calls compiled code that none of these calls (a data
# engine, a reader) or shows a feature they lack. The files kept: the
# fits checked bit for bit against the R model, with the arguments longer
# than the pools (reference), the path, vorn_fit() and cross-validation.
# The other files' calls show no feature that these lack: refused inputs
# (errors), fits from sums of other sources (stats, sql), plots and printed
# fits (methods), the unchanged-inputs checks, the interrupts (their calls
# run in child processes) and the registration (calls nothing).
memory_tests=(reference path fit cv)
filter=${TEST_FILTER:-^($(IFS='|'; echo "${memory_tests[*]}"))\$}
memory_jobs=${MEMORY_JOBS:-$(nproc)}

[ $# -gt 0 ] || { echo "usage: $0 asan|valgrind|bounds..." >&2; exit 2; }
for check in "$@"; do
  case "$check" in
    asan | valgrind | bounds) ;;
    *) echo "usage: $0 asan|valgrind|bounds..." >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
PRIVATE_BUILD_NAME="memory check"
# shellcheck source=tools/private-build.sh
. "$root/tools/private-build.sh"

private_workdir "memory"
libs=${R_LIBS:-}

# plain_install: the build with R's own flags, made once for valgrind and
# the bounds check, from a copy of its own (a build leaves its objects in
# the copy's src/).
plain_install() {
  pkg=$work/VORN-plain
  [ -f "$work/lib-plain/VORN/libs/VORN.so" ] && return
  private_copy "$root" "$pkg"
  private_install "$pkg" "$work/lib-plain" "$work/install-plain.log"
}

for check in "$@"; do
  PRIVATE_BUILD_NAME="memory check ($check)"
  echo "== memory check: $check, test files matching $filter"
  case "$check" in
    asan)
      pkg=$work/VORN-asan
      private_copy "$root" "$pkg"
      lib=$work/lib-asan
      log=$work/install-asan.log
      flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
      private_makevars "$work/Makevars" "$flags"
      echo "LDFLAGS = -fsanitize=address,undefined" >>"$work/Makevars"
      # The load test at the end of the installation would run without the
      # runtime preloaded, which ASan refuses; the tests load the package.
      private_install "$pkg" "$lib" "$log" "$work/Makevars" --no-test-load
      private_compile_lines "$log" "$flags" "$pkg"
      so=$lib/VORN/libs/VORN.so
      # read whole: with pipefail, grep -q leaving early could fail ldd
      linked=$(ldd "$so")
      grep -q libasan <<<"$linked" || private_fail "$so is not linked to libasan"
      grep -q libubsan <<<"$linked" || private_fail "$so is not linked to libubsan"
      runtime=$("$R" CMD config CXX | awk '{print $1}')
      runtime=$($runtime -print-file-name=libasan.so)
      [ -f "$runtime" ] || private_fail "no ASan runtime at $runtime"
      echo "== preloading $runtime"
      # R itself frees little at exit, so leak reports would be about R.
      R_LIBS="$lib${libs:+:$libs}" LD_PRELOAD="$runtime" \
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$RSCRIPT" "$root/tools/run-tests.R" --lib="$lib" \
        --tests="$pkg/tests/testthat" --filter="$filter" ||
        private_fail "tests failed or a sanitizer reported an error"
      ;;
    valgrind)
      plain_install
      # One valgrind process per test file, MEMORY_JOBS at a time, each
      # with its own log; every log must hold only clean summaries.
      groups=("$filter")
      [ -n "${TEST_FILTER:-}" ] ||
        groups=($(printf '^%s$ ' "${memory_tests[@]}"))
      n=0
      for group in "${groups[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$memory_jobs" ]; do
          wait -n || true
        done
        n=$((n + 1))
        (
          set +e
          R_LIBS="$work/lib-plain${libs:+:$libs}" "$R" \
            -d "valgrind --error-exitcode=1 --log-file=$work/valgrind-$n.log" \
            --vanilla --no-echo -f "$root/tools/run-tests.R" \
            --args --lib="$work/lib-plain" --tests="$pkg/tests/testthat" \
            --filter="$group" >"$work/valgrind-$n.out" 2>&1
          echo $? >"$work/valgrind-$n.status"
        ) &
      done
      wait
      failed=0
      for i in $(seq "$n"); do
        echo "== valgrind: ${groups[$((i - 1))]}"
        tail -n 3 "$work/valgrind-$i.out"
        vlog=$work/valgrind-$i.log
        grep -E "ERROR SUMMARY|definitely lost|in use at exit" "$vlog" || true
        # One summary per valgrind process; every one must count no errors.
        summaries=$(grep -c "ERROR SUMMARY:" "$vlog" || true)
        clean=$(grep -c "ERROR SUMMARY: 0 errors" "$vlog" || true)
        if [ "$(cat "$work/valgrind-$i.status")" != 0 ] ||
           [ "$summaries" -eq 0 ] || [ "$summaries" != "$clean" ]; then
          cat "$work/valgrind-$i.out" "$vlog" >&2
          failed=1
        fi
      done
      [ "$failed" = 0 ] || private_fail "tests failed or valgrind reported errors"
      ;;
    bounds)
      plain_install
      R_LIBS="$work/lib-plain${libs:+:$libs}" R_C_BOUNDS_CHECK=yes "$RSCRIPT" "$root/tools/run-tests.R" \
        --lib="$work/lib-plain" --tests="$pkg/tests/testthat" \
        --filter="$filter" ||
        private_fail "tests failed with R_C_BOUNDS_CHECK=yes"
      ;;
  esac
  echo "memory check passed ($check)"
done
