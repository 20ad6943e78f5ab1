#!/usr/bin/env bash
# Builds plim and runs the whole test suite: a release build with warnings
# as errors (gcc, then clang), an install that outside projects build
# against, then everything again under AddressSanitizer and
# UndefinedBehaviorSanitizer.  Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh || { echo "test: FAILED (setup)"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS
failed=()
for preset in ci-release ci-clang ci-sanitize; do
  echo "=== $preset"
  if cmake --preset "$preset" >/dev/null &&
     cmake --build --preset "$preset" -j "$jobs" &&
     ctest --preset "$preset" -j "$jobs"; then
    :
  else
    failed+=("$preset")
  fi
  if [[ $preset == ci-release ]]; then
    echo "=== install"
    bash tools/check-install.sh build/ci-release || failed+=(install)
  fi
done

elapsed=$((SECONDS - start))
if ((${#failed[@]})); then
  echo "test: FAILED in ${failed[*]} (${elapsed}s)"
  exit 1
fi
echo "test: all passed: release (gcc, clang), install, sanitizers (${elapsed}s)"
