#!/usr/bin/env bash
# Builds plim (release) and runs its main job on a sample file: compress it
# with the plim command, decompress it again, compare, and print sizes,
# ratio and times.  The sample is FILE when given, else a corpus file beside
# the tree, else a text made up here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target plim_cli
plim=$PWD/build/release/tools/plim/plim

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample=${1:-}
if [[ -z $sample && -f ../shared/corpus/lcet10.txt ]]; then sample=../shared/corpus/lcet10.txt; fi
if [[ -n $sample ]]; then
  cp -- "$sample" "$work/sample"
  name=$(basename -- "$sample")
else
  for i in $(seq 1 20000); do echo "line $i of a sample made up for plim, $((i % 97)) times over"; done >"$work/sample"
  name="made-up sample"
fi
cp "$work/sample" "$work/original"

now() { date +%s.%N; }
t0=$(now); "$plim" -9 "$work/sample"; t1=$(now)
# The compressed size is taken here, outside both timings, before -d
# replaces the .gz with the file again.
packed=$(stat -c %s "$work/sample.gz")
t2=$(now); "$plim" -d "$work/sample.gz"; t3=$(now)

cmp -s "$work/sample" "$work/original" || { echo "demo: MISMATCH after the round trip"; exit 1; }
size=$(stat -c %s "$work/original")
awk -v n="$name" -v s="$size" -v p="$packed" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
  printf "%s: %d bytes -> %d bytes compressed (%.1f%% of the original)\n", n, s, p, 100 * p / (s ? s : 1)
  printf "compress -9: %.3f s, decompress: %.3f s, round trip identical\n", t1 - t0, t3 - t2
}'
