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
# than the pools (reference), the path, vorn_fit(), cross-validation, and
# the data engine on every source (engine), the fits' screening helpers
# (src/fits) against R arithmetic (screening) and their pattern step
# (pattern).
# The other files' calls show no feature that these lack: refused inputs
# (errors), fits from sums of other sources (stats, sql), plots and printed
# fits (methods), predictions and fitted values (predict), progress bars
# (progress), the unchanged-inputs checks, the interrupts (their calls run
# in child processes) and the registration (calls nothing).
memory_tests=(reference path fit cv engine screening pattern)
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

# valgrind and the bounds check run as background jobs, MEMORY_JOBS at a
# time: start_job NAME COMMAND... runs COMMAND with its output in
# $work/NAME.out and its exit status in $work/NAME.status.
job_names=()
start_job() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$memory_jobs" ]; do wait -n || true; done
  ( set +e; "$@" >"$work/$name.out" 2>&1; echo $? >"$work/$name.status" ) &
  job_names+=("$name")
}

# run_valgrind N FILTER: the test files matching FILTER under valgrind's
# memcheck, its report in $work/valgrind-N.log.
run_valgrind() {
  R_LIBS="$work/lib-plain${libs:+:$libs}" "$R" \
    -d "valgrind --error-exitcode=1 --log-file=$work/valgrind-$1.log" \
    --vanilla --no-echo -f "$root/tools/run-tests.R" \
    --args --lib="$work/lib-plain" --tests="$pkg/tests/testthat" \
    --filter="$2"
}

run_bounds() {
  R_LIBS="$work/lib-plain${libs:+:$libs}" R_C_BOUNDS_CHECK=yes \
    "$RSCRIPT" "$root/tools/run-tests.R" --lib="$work/lib-plain" \
    --tests="$pkg/tests/testthat" --filter="$filter"
}

for check in "$@"; do
  PRIVATE_BUILD_NAME="memory check ($check)"
  case "$check" in
    asan)
      echo "== memory check: asan, test files matching $filter"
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
      # both libraries: the fit and the data engine; ldd's output is read
      # whole, since with pipefail a grep -q leaving early could fail ldd
      for so in "$lib/VORN/libs/VORN.so" "$lib/VORN/libs/VORNengine.so"; do
        linked=$(ldd "$so")
        grep -q libasan <<<"$linked" || private_fail "$so is not linked to libasan"
        grep -q libubsan <<<"$linked" || private_fail "$so is not linked to libubsan"
      done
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
      echo "memory check passed (asan)"
      ;;
    valgrind)
      plain_install
      # one process per test file, each with its own report
      groups=("$filter")
      [ -n "${TEST_FILTER:-}" ] ||
        groups=($(printf '^%s$ ' "${memory_tests[@]}"))
      for i in "${!groups[@]}"; do
        start_job "valgrind-$i" run_valgrind "$i" "${groups[$i]}"
      done
      ;;
    bounds)
      plain_install
      start_job bounds run_bounds
      ;;
  esac
done
wait

failed=()
vlog=
for name in "${job_names[@]}"; do
  echo "== memory check: $name"
  tail -n 1 "$work/$name.out"
  ok=1
  [ "$(cat "$work/$name.status")" = 0 ] || ok=0
  if [ "${name%-*}" = valgrind ]; then
    vlog=$work/$name.log
    grep -E "ERROR SUMMARY|definitely lost|in use at exit" "$vlog" || true
    # One summary per valgrind process; every one must count no errors.
    summaries=$(grep -c "ERROR SUMMARY:" "$vlog" || true)
    clean=$(grep -c "ERROR SUMMARY: 0 errors" "$vlog" || true)
    [ "$summaries" -gt 0 ] && [ "$summaries" = "$clean" ] || ok=0
  fi
  if [ "$ok" = 0 ]; then
    cat "$work/$name.out" ${vlog:+"$vlog"} >&2
    failed+=("$name")
  fi
  vlog=
done
PRIVATE_BUILD_NAME="memory check"
[ ${#failed[@]} = 0 ] ||
  private_fail "tests failed or errors reported: ${failed[*]}"
echo "memory check passed ($*)"
