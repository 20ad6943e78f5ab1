#!/usr/bin/env bash
# Builds plim (release) and runs the example on a file: compress, decompress,
# compare, with sizes and checksums.  Without an argument it uses a corpus
# file when one is beside the tree, else a built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target plim_example

file=${1:-}
if [[ -z $file && -f ../shared/corpus/alice29.txt ]]; then file=../shared/corpus/alice29.txt; fi
exec build/release/tools/plim_example ${file:+"$file"}
