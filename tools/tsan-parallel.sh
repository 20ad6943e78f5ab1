#!/usr/bin/env bash
# Runs the tests of compression on threads under ThreadSanitizer: a
# separate build of the one test program (build/tsan-parallel), and the
# cases that exercise the workers, the stitching, the second parses, the
# failures and a stream destroyed mid-way on small inputs.  About a minute
# on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
flags="-fsanitize=thread -g -O1"
cmake -S . -B build/tsan-parallel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
      -DPLIM_WERROR=ON -DPLIM_BUILD_BENCH=OFF -DPLIM_BUILD_TOOLS=OFF -DPLIM_INSTALL=OFF >/dev/null
cmake --build build/tsan-parallel -j "$jobs" --target cxx_parallel_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan-parallel/tests/cxx/cxx_parallel_tests \
  --gtest_filter='ParallelDeflate.EqualsOneCallForSizesAroundEveryBoundary:ParallelDeflate.EqualsOneCallWithRuns*:ParallelDeflate.EqualsOneCallWithADictionary*:ParallelDeflate.ExplicitFlush*:ParallelDeflate.AFailingWorker*:ParallelStreams.DestroyedMidWay*'
