#!/usr/bin/env bash
# Builds plim and runs the whole test suite: a release build with warnings
# as errors (gcc, then clang), an install that outside projects build
# against, a release build of the portable code alone (no processor-specific
# code chosen at run time), then everything again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the Python package in a fresh virtual
# environment; then the thread tests under ThreadSanitizer
# and every fuzz target for a short while ($PLIM_FUZZ_SECONDS, default 30,
# per target).  Then the cross builds, each a preset with its own
# toolchain and its whole suite: AArch64 (with its processor-specific code
# and without) and s390x (big-endian) under qemu-user, i686 directly, and
# Windows x86-64 (mingw-w64) under wine (see cmake/toolchains).  Ends with
# one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh || { echo "test: FAILED (setup)"; exit 1; }

jobs=${PLIM_JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$SECONDS
failed=()
# Each step's time, for keeping the whole run within CI's budget.
step_start=$SECONDS
took() {
  echo "--- $1: $((SECONDS - step_start))s"
  step_start=$SECONDS
}
for preset in ci-release ci-clang ci-portable ci-sanitize; do
  echo "=== $preset"
  if cmake --preset "$preset" >/dev/null &&
     cmake --build --preset "$preset" -j "$jobs" &&
     ctest --preset "$preset" -j "$jobs"; then
    passed=1
  else
    passed=0
    failed+=("$preset")
  fi
  took "$preset"
  # The install check installs that release build, so it only means
  # something when the build and its tests passed; ci-release is already
  # listed as failed otherwise.
  if [[ $preset == ci-release ]]; then
    echo "=== install"
    if ((passed)); then
      bash tools/check-install.sh build/ci-release || failed+=(install)
    else
      echo "install: not checked, ci-release failed"
    fi
    took install
  fi
done

# The Python package, installed from this checkout into a fresh virtual
# environment, offline, and its tests.
echo "=== python"
PLIM_BUILD_JOBS=$((jobs < 8 ? jobs : 8)) bash python/check.sh || failed+=(python)
took python

# The thread tests only: the fixed tables' first use, many streams at
# once, compression on threads (the cases on small inputs: workers,
# stitching, second parses, failures, a stream destroyed mid-way) and
# decompression on threads (short chunks: guesses, confirmations, chunks
# decoded again, damage, allocation failures, a stream destroyed
# mid-way), an index shared by readers on threads, recorded and used on
# threads, work stopped from another thread, and many calls and streams
# at once from several threads sharing one worker pool of two threads,
# under ThreadSanitizer.
echo "=== thread sanitizer"
tsan_tests=(decompress/fixed_tables_threads_tests roundtrip/engine_threads_tests)
parallel_cases='ParallelDeflate.EqualsOneCallForSizesAroundEveryBoundary:ParallelDeflate.EqualsOneCallWithRuns*'
parallel_cases+=':ParallelDeflate.EqualsOneCallWithADictionary*:ParallelDeflate.ExplicitFlush*'
parallel_cases+=':ParallelDeflate.AFailingWorker*:ParallelStreams.DestroyedMidWay*'
decode_cases='ParallelInflate.Corpus*:ParallelInflate.StreamsThatMakeGuessingHard'
decode_cases+=':ParallelInflate.AllocationFailure*:ParallelStreams.ReadOnThreadsAndDestroyedMidWay'
index_cases='GzipIndex.ReadersShareOneIndexFromThreads'
index_parallel_cases='IndexParallel.RecordingOnThreads*:IndexParallel.PointsThatDoNotHold*'
progress_cases='Progress.CancelledFromAnotherThread:Progress.TheStopThrownAndKept'
pool_cases='WorkerPool.SeatsAreTaken*:WorkerPool.ManyCallsAtOnce*:WorkerPool.AllocationFailure*'
if cmake --preset ci-tsan >/dev/null &&
   cmake --build --preset ci-tsan -j "$jobs" --target "${tsan_tests[@]##*/}" cxx_parallel_tests \
     cxx_parallel_decode_tests cxx_index_tests cxx_index_parallel_tests cxx_progress_tests \
     cxx_pool_tests; then
  for t in "${tsan_tests[@]}"; do
    TSAN_OPTIONS=halt_on_error=1 "build/ci-tsan/tests/$t" || { failed+=(tsan); break; }
  done
  TSAN_OPTIONS=halt_on_error=1 build/ci-tsan/tests/cxx/cxx_parallel_tests \
    --gtest_filter="$parallel_cases" || failed+=(tsan)
  TSAN_OPTIONS=halt_on_error=1 build/ci-tsan/tests/cxx/cxx_parallel_decode_tests \
    --gtest_filter="$decode_cases" || failed+=(tsan)
  TSAN_OPTIONS=halt_on_error=1 build/ci-tsan/tests/cxx/cxx_index_tests \
    --gtest_filter="$index_cases" || failed+=(tsan)
  TSAN_OPTIONS=halt_on_error=1 build/ci-tsan/tests/cxx/cxx_index_parallel_tests \
    --gtest_filter="$index_parallel_cases" || failed+=(tsan)
  TSAN_OPTIONS=halt_on_error=1 build/ci-tsan/tests/cxx/cxx_progress_tests \
    --gtest_filter="$progress_cases" || failed+=(tsan)
  TSAN_OPTIONS=halt_on_error=1 build/ci-tsan/tests/cxx/cxx_pool_tests \
    --gtest_filter="$pool_cases" || failed+=(tsan)
else
  failed+=(tsan)
fi
took "thread sanitizer"

# Every fuzz target briefly, at most five at a time.
echo "=== fuzz"
fuzz_at_once=$((jobs < 5 ? jobs : 5))
PLIM_JOBS=$jobs bash tools/fuzz.sh -t "${PLIM_FUZZ_SECONDS:-30}" -j "$fuzz_at_once" || failed+=(fuzz)
took fuzz

# The other processors.  Tests that need this machine itself skip there,
# saying so.
echo "=== cross builds"
cross_presets=(ci-s390x ci-aarch64 ci-aarch64-portable ci-i686 ci-mingw)
if bash tools/setup.sh --cross; then
  took "cross set-up"
  for preset in "${cross_presets[@]}"; do
    echo "=== $preset"
    # Every test is a program of its own: under wine, one server for them
    # all (in the build's own prefix) saves starting one per test.
    wine=0
    [[ $preset == ci-mingw ]] && wine=1
    if ! { cmake --preset "$preset" >/dev/null &&
           cmake --build --preset "$preset" -j "$jobs" &&
           { ((wine == 0)) || sh cmake/toolchains/wine-run.sh --start "build/$preset"; } &&
           ctest --preset "$preset" -j "$jobs"; }; then
      failed+=("$preset")
    fi
    ((wine == 0)) || sh cmake/toolchains/wine-run.sh --stop "build/$preset"
    took "$preset"
  done
else
  failed+=("cross set-up")
fi

elapsed=$((SECONDS - start))
if ((${#failed[@]})); then
  echo "test: FAILED in ${failed[*]} (${elapsed}s)"
  exit 1
fi
echo "test: all passed: release (gcc, clang), install, portable, sanitizers, python, thread sanitizer, fuzz, ${cross_presets[*]#ci-} (${elapsed}s)"
