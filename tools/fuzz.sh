#!/usr/bin/env bash
# Fuzzes plim: builds the fuzz preset (clang, libFuzzer, ASan + UBSan),
# makes the seeds from the shared test data, and runs every fuzz target (or
# those named) for a time or a number of runs, a few at a time.  Ends with
# one line per target: executions, coverage (cov: edges reached, ft:
# features) and corpus size, and whether it failed.  A failure leaves the
# input that caused it in build/fuzz/artifacts/ and makes the exit status 1:
# shrink it (./build/fuzz/fuzz/fuzz_TARGET -minimize_crash=1 -runs=10000
# FILE), mend the fault and commit the input under fuzz/regressions/TARGET/,
# where ctest replays it in every build.
#
#   tools/fuzz.sh [-t SECONDS | -n RUNS] [-j TARGETS_AT_ONCE] [-w WORKERS]
#                 [-l MAX_LEN] [TARGET[:WORKERS]...]
#
#   -t  seconds per target (default 60)
#   -n  runs per target instead of a time (not with -w)
#   -j  targets run at the same time (default 2)
#   -w  processes per target, libFuzzer's fork mode (default 1); a machine
#       is used by -j times -w processes.  In fork mode libFuzzer counts
#       cov differently (every code point reached, not edges): compare
#       cov only between runs of the same mode
#   -l  longest input (default 4096)
#
# Targets: inflate gzip_reader roundtrip differential oneshot parallel index; a target
# named with :N gets N processes instead of -w (gzip_reader:2).  The corpus
# each run grows is kept in build/fuzz/corpus/TARGET and starts the next
# run; delete it for a fresh start.  The shared data comes from
# $PLIM_SHARED_DIR, else ../shared beside the tree.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=60 runs="" at_once=2 workers=1 max_len=4096
while getopts "t:n:j:w:l:h" option; do
  case $option in
    t) seconds=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) at_once=$OPTARG ;;
    w) workers=$OPTARG ;;
    l) max_len=$OPTARG ;;
    *) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
((${#targets[@]})) || targets=(inflate gzip_reader roundtrip differential oneshot parallel index)
if [[ -n $runs && $workers -gt 1 ]]; then
  echo "fuzz: -n counts runs of one process; use -t with -w" >&2
  exit 2
fi

shared=${PLIM_SHARED_DIR:-../shared}
work=build/fuzz
echo "=== fuzz: building"
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "${PLIM_JOBS:-4}" >/dev/null ||
  { echo "fuzz: FAILED (build)"; exit 1; }
rm -rf "$work/seeds"
"$work/fuzz/fuzz_seeds" "$shared" "$work/seeds" || { echo "fuzz: FAILED (seeds)"; exit 1; }
mkdir -p "$work/artifacts" "$work/logs"
rm -f "$work"/logs/*.status

# Allocation stacks are not recorded (they would cost more than the runs
# themselves); a failure is reproduced from its saved input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run() {
  local target=$1 workers=$2
  local corpus=$work/corpus/$target seeds=$work/seeds/$target regressions=fuzz/regressions/$target
  mkdir -p "$corpus" "$seeds"
  local limit=(-max_total_time="$seconds")
  [[ -n $runs ]] && limit=(-runs="$runs")
  local mode=()
  ((workers > 1)) && mode=(-fork="$workers")
  "$work/fuzz/fuzz_$target" "${limit[@]}" "${mode[@]}" -max_len="$max_len" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
    "$corpus" "$seeds" "$regressions" >"$work/logs/$target.log" 2>&1
}

echo "=== fuzz: ${targets[*]}, ${runs:+$runs runs}${runs:-${seconds}s} each, $at_once at a time, $workers process(es) each unless named"
declare -A status
running=0
names=()
for named in "${targets[@]}"; do
  target=${named%%:*}
  target_workers=$workers
  [[ $named == *:* ]] && target_workers=${named#*:}
  names+=("$target")
  if [[ ! -x $work/fuzz/fuzz_$target ]]; then
    echo "fuzz: no target $target" >&2
    status[$target]=1
    continue
  fi
  if [[ -n $runs && $target_workers -gt 1 ]]; then
    echo "fuzz: -n counts runs of one process; use -t with more processes" >&2
    status[$target]=1
    continue
  fi
  (run "$target" "$target_workers"; echo $? >"$work/logs/$target.status") &
  running=$((running + 1))
  if ((running >= at_once)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-14s %14s %8s %8s %8s %9s  %s\n' target executions cov ft corpus exec/s result
for target in "${names[@]}"; do
  log=$work/logs/$target.log
  rc=${status[$target]:-$(cat "$work/logs/$target.status" 2>/dev/null || echo 1)}
  # The last progress line holds the totals: "#N DONE cov: C ft: F corp:
  # U/..." (or "#N: cov: ..." in fork mode).
  line=$(grep -E '^#[0-9]+' "$log" 2>/dev/null | tail -1)
  executions=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$line")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  corpus=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$line")
  speed=$(sed -nE 's/.* exec\/s:? ([0-9]+).*/\1/p' <<<"$line")
  result=ok
  if [[ $rc != 0 ]] || grep -qE 'ERROR: libFuzzer|SUMMARY: |check failed' "$log"; then
    result="FAILED, see $log and $work/artifacts/"
    failed=1
  fi
  printf '%-14s %14s %8s %8s %8s %9s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" \
    "${corpus:-?}" "${speed:-?}" "$result"
done
if ((failed)); then
  echo "fuzz: FAILED"
  exit 1
fi
echo "fuzz: all targets passed"
