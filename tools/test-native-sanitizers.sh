#!/usr/bin/env bash
# Builds the C++ tests and the fuzz harness under sanitizers and runs them.
# Each stage has its own directory under build/ and exits non-zero on any
# sanitizer report, failed test or violated fuzz check:
#
#   gcc-asan     GoogleTest suite, gcc, AddressSanitizer + UBSan
#                (build/native-asan)
#   clang-ubsan  GoogleTest suite and a replay of tests/native/corpus through
#                the three fuzz harnesses (one per set-up path) and of
#                tests/native/corpus-bed through fuzz_bed (the data engine's
#                PLINK reader), clang UBSan with float-cast-overflow
#                (build/native-ubsan)
#   fuzz         the fuzz harnesses, clang, libFuzzer + ASan + UBSan
#                (build/fuzz): all four replay their corpus, then fuzz_fit
#                (the default set-up path) fuzzes for FUZZ_SECONDS and
#                fuzz_bed for FUZZ_BED_SECONDS
#
# Usage: tools/test-native-sanitizers.sh [stage ...]   (default: all three)
#
# Environment: JOBS (build and test parallelism, default nproc), CLANGXX
# (default clang++-14, else clang++), FUZZ_SECONDS (default 60), FUZZ_SEED
# (default 1, so that a run can be repeated), FUZZ_BED_SECONDS (default
# 30), FUZZ_ARGS (more libFuzzer options). Inputs found while fuzzing go to build/fuzz/corpus, crashing
# ones to build/fuzz/artifacts/; replay one with build/fuzz/fuzz_fit FILE.
# A longer run on 8 cores, each job from its own random seed (logs in
# build/fuzz/fuzz-N.log):
#   FUZZ_SECONDS=600 FUZZ_SEED=0 FUZZ_ARGS="-jobs=8 -workers=8" \
#     tools/test-native-sanitizers.sh fuzz
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
src=$root/tests/native
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
fuzz_seed=${FUZZ_SEED:-1}
fuzz_bed_seconds=${FUZZ_BED_SECONDS:-30}

fail() {
  echo "native sanitizers: $*" >&2
  exit 1
}

clangxx=${CLANGXX:-}
if [ -z "$clangxx" ]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null 2>&1; then clangxx=$c; break; fi
  done
fi

# Every report is fatal, leaks included. ctest gives each test 120 s, so
# that one wedged in a crash handler by a corrupted heap fails, not hangs.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:print_summary=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:print_summary=1

# gcc's -fsanitize=undefined leaves out float-cast-overflow, so it is named;
# clang's includes it (named anyway, so that the flags say what is checked).
# float-divide-by-zero stays off in both: dividing by zero is defined IEEE
# arithmetic that the fit relies on (gamma = 0 gives infinities, then NaN).
asan_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
ubsan_flags="-fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
fuzz_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# configure DIR CXX FLAGS [cmake options ...]
configure() {
  local dir=$1 cxx=$2 flags=$3
  shift 3
  cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" "$@" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; return 1; }
}

stage_gcc_asan() {
  local dir=$build/native-asan
  echo "== gcc ASan + UBSan: GoogleTest suite ($dir)"
  mkdir -p "$build"
  configure "$dir" "${GXX:-g++}" "$asan_flags"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 120 -j "$jobs")
}

need_clang() {
  [ -n "$clangxx" ] || fail "no clang++-14 or clang++ (set CLANGXX)"
}

stage_clang_ubsan() {
  need_clang
  local dir=$build/native-ubsan
  echo "== clang UBSan: GoogleTest suite and corpus replay ($dir)"
  mkdir -p "$build"
  configure "$dir" "$clangxx" "$ubsan_flags" -DVORN_FUZZ=ON
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 120 -j "$jobs")
  (cd "$dir" && ctest -N -R '^fuzz_fit.*\.corpus$') | grep -q 'Total Tests: 3$' ||
    fail "not all three corpus replays are among the tests"
  (cd "$dir" && ctest -N -R '^fuzz_bed\.corpus$') | grep -q 'Total Tests: 1$' ||
    fail "the replay of corpus-bed is not among the tests"
}

stage_fuzz() {
  need_clang
  local dir=$build/fuzz
  echo "== libFuzzer + ASan + UBSan: corpus replay, then ${fuzz_seconds} s of fuzzing ($dir)"
  mkdir -p "$build"
  configure "$dir" "$clangxx" "$fuzz_flags" -DVORN_FUZZ=ON \
    -DVORN_TEST_NATIVE_ARCH=OFF
  cmake --build "$dir" -j "$jobs" --target fuzz_fit fuzz_fit_no_avx \
    fuzz_fit_scalar fuzz_bed
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 120 \
     -j "$jobs" -R '^fuzz_(fit|bed).*\.corpus$')
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # A process wedged in its crash handler (heap corruption can do that) is
  # killed, so the stage fails rather than hangs. Parallel jobs write their
  # logs to the working directory, build/fuzz.
  (cd "$dir" &&
   # shellcheck disable=SC2086
   timeout -s KILL $((fuzz_seconds + 120)) "$dir/fuzz_fit" \
     -seed="$fuzz_seed" -max_total_time="$fuzz_seconds" -max_len=4096 \
     -timeout=10 -dict="$src/fuzz_fit.dict" \
     -artifact_prefix="$dir/artifacts/" -print_final_stats=1 \
     ${FUZZ_ARGS:-} "$dir/corpus" "$src/corpus")
  mkdir -p "$dir/corpus-bed"
  echo "== fuzz_bed: ${fuzz_bed_seconds} s"
  (cd "$dir" &&
   # shellcheck disable=SC2086
   timeout -s KILL $((fuzz_bed_seconds + 120)) "$dir/fuzz_bed" \
     -seed="$fuzz_seed" -max_total_time="$fuzz_bed_seconds" -max_len=4096 \
     -timeout=10 -artifact_prefix="$dir/artifacts/bed-" \
     -print_final_stats=1 ${FUZZ_ARGS:-} "$dir/corpus-bed" "$src/corpus-bed")
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(gcc-asan clang-ubsan fuzz)
for s in "${stages[@]}"; do
  case $s in
    gcc-asan) stage_gcc_asan ;;
    clang-ubsan) stage_clang_ubsan ;;
    fuzz) stage_fuzz ;;
    *) fail "unknown stage '$s' (gcc-asan, clang-ubsan, fuzz)" ;;
  esac
done
echo "native sanitizers: passed (${stages[*]})"
