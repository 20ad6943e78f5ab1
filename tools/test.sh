#!/usr/bin/env bash
# Builds plim and runs the whole test suite: a release build with warnings
# as errors (gcc, then clang), an install that outside projects build
# against, a release build of the portable code alone (no processor-specific
# code chosen at run time), then everything again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests of compression on threads under
# ThreadSanitizer.  Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh || { echo "test: FAILED (setup)"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS
failed=()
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
  fi
done

# Compression on threads under ThreadSanitizer.
echo "=== tsan (threads)"
bash tools/tsan-parallel.sh || failed+=(tsan-parallel)

elapsed=$((SECONDS - start))
if ((${#failed[@]})); then
  echo "test: FAILED in ${failed[*]} (${elapsed}s)"
  exit 1
fi
echo "test: all passed: release (gcc, clang), install, portable, sanitizers, threads (${elapsed}s)"
