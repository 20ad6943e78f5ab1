#!/usr/bin/env bash
# Times plim beside its peers, and beside an earlier build of itself, in one
# run, and prints the ratios.
#
#   tools/bench.sh [--against REV] [--rounds N] [--min-time SECONDS]
#                  [--only checksums|inflate|deflate|scaling|decode-scaling|files|all]
#                  [--file NAME]
#                  [--cpu N]
#
# Builds the benchmark program with the peers (libdeflate and ISA-L, from
# Debian's libdeflate-dev and libisal-dev, installed when missing) in
# build/bench.  With --against, REV's libraries are built in a scratch
# worktree and the same benchmark program runs against them too (the
# exported interface is the same, so only the libraries differ; the
# program prints the path of the library it loaded).  Both libraries are
# REV's: libplimcxx holds its own copy of the engines, so the C++ rows
# (scaling among them) measure REV's code only when it is loaded too.  Each round runs every build
# once, alternating which goes first; the best round of each benchmark
# counts.  --cpu pins every run to that core.  --file picks a corpus file
# instead of the whole corpus, "(all)".  --only scaling times compression
# on 1, 2, 4, 8 and all the cores the process may use (levels 6 and 9, the
# corpus repeated to 64 MiB) beside libdeflate on one thread, and prints
# the scaling table, one per build (not part of all: it takes a minute a
# round).  --only
# decode-scaling times decompression on 1, 2, 4, 8 and all the cores (gzip
# files of the corpus repeated to 256 MiB, written by plim -6 and by the
# peers at two levels each; made once and kept in build/bench) beside the
# peers' decoders on one thread, prints that table, and how the decoder's
# guesses fared and the most memory it took on every core
# (plim_decode_stats).  --only files runs the command over 2000 small files in place, both ways, on
# every core and with -T1, beside the peer's own commands (libdeflate-gzip
# and libdeflate-gunzip, from Debian's libdeflate-tools, when installed).
# Both need all the cores: --cpu is not for them.  PLIM_JOBS=N caps the
# build's parallel jobs (default: every core, at most eight), as in
# tools/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

against=""
rounds=5
min_time=0.5
only=all
file="(all)"
cpu=""
while (($#)); do
  case $1 in
    --against) against=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --file) file=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

bash tools/setup.sh
peers=()
for p in libdeflate-dev libisal-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || peers+=("$p")
done
if ((${#peers[@]})); then
  echo "bench: installing ${peers[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${peers[@]}"
fi

jobs=${PLIM_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The machine is shared: builds take at most eight cores.
((jobs > 8)) && jobs=8
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLIM_BUILD_TESTS=OFF \
      -DPLIM_BENCH_PEERS=ON >/dev/null
cmake --build build/bench -j "$jobs" --target plim_bench plim_decode_stats

scratch=$(mktemp -d)
cleanup() {
  if [[ -n $against ]]; then git worktree remove --force "$scratch/src" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

builds=("now=$root/build/bench/src")
if [[ -n $against ]]; then
  git worktree add --detach "$scratch/src" "$against" >/dev/null
  cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPLIM_BUILD_TESTS=OFF -DPLIM_BUILD_BENCH=OFF -DPLIM_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$scratch/build" -j "$jobs" --target plim plim_cxx
  builds+=("$against=$scratch/build/src")
fi

sel=$(printf '%s' "$file" | sed 's/[][()*+?.^$|\\{}]/\\&/g')
case $only in
  checksums) filter="^((libdeflate|isal)/)?(crc32|adler32)/$sel\$" ;;
  inflate) filter="^((libdeflate|isal)/)?inflate/(whole|16KiB)/$sel\$" ;;
  deflate) filter="^(libdeflate/)?deflate/L[169]/$sel\$" ;;
  all) filter="^((libdeflate|isal)/)?((crc32|adler32)|inflate/(whole|16KiB)|deflate/L[169])/$sel\$" ;;
  scaling) filter="^(libdeflate/)?scaling/" ;;
  decode-scaling) filter="^((libdeflate|isal)/)?decode-scaling/" ;;
  files) filter="^(libdeflate/)?command/files/" ;;
  *) echo "bench: --only takes checksums, inflate, deflate, scaling, decode-scaling, files or all" >&2
     exit 2 ;;
esac

pin=()
[[ -n $cpu ]] && pin=(taskset -c "$cpu")
results=()
for ((r = 1; r <= rounds; r++)); do
  order=("${builds[@]}")
  if ((r % 2 == 0)) && ((${#builds[@]} > 1)); then order=("${builds[1]}" "${builds[0]}"); fi
  for b in "${order[@]}"; do
    label=${b%%=*}
    out="$scratch/$r-${label//\//_}.json"
    echo "bench: round $r/$rounds, plim $label" >&2
    LD_LIBRARY_PATH=${b#*=}:${b#*=}/cxx "${pin[@]}" build/bench/bench/plim_bench \
      --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
      --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json \
      >/dev/null 2> >(grep -E 'library|error|warning' >&2)
    results+=("$label=$out")
  done
done

echo
if [[ $only == files ]]; then
  echo "plim $(git describe --always --dirty) on $(nproc) cores, best of $rounds rounds."
  python3 bench/files_report.py "${results[@]#*=}"
  exit 0
fi
if [[ $only == decode-scaling ]]; then
  echo "plim $(git describe --always --dirty) on $(nproc) cores, best of $rounds rounds."
  python3 bench/decode_scaling_report.py "${results[@]#*=}"
  echo
  build/bench/bench/plim_decode_stats build/bench/bench/decode-scaling/*.gz
  exit 0
fi
if [[ $only == scaling ]]; then
  # Several threads per measurement here; --cpu would pin them all to one.
  echo "plim $(git describe --always --dirty) on $(nproc) cores, best of $rounds rounds."
  python3 bench/scaling_report.py "${results[@]}"
  exit 0
fi
echo "plim $(git describe --always --dirty) on $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');"
echo "best of $rounds rounds, one core per measurement${cpu:+ (core $cpu)}."
python3 bench/bench_report.py --file "$file" "${results[@]}"
