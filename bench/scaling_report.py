#!/usr/bin/env python3
"""The scaling table from the benchmark program's JSON.

    scaling_report.py [LABEL=]RESULT.json [[LABEL=]RESULT.json ...]

Each RESULT is one run of plim_bench with the scaling benchmarks; several
are several rounds, and the best round of each benchmark counts.  LABEL
names the plim build that ran it (tools/bench.sh passes "now" and the
--against revision): each build gets its own table, in the order the
labels first appear, and the peers' figures are the best of all runs.
Prints, for levels 6 and 9, MB/s at each thread count, the speedup over
one thread, the efficiency (speedup over thread count) and the ratio to
libdeflate's single-thread figure at the same level, and says how many
cores the process had.
"""
import json
import re
import sys


def main(args):
    best = {}
    labels = []
    cores = None
    for arg in args:
        label, sep, path = arg.partition("=")
        if not sep or not path.endswith(".json"):
            label, path = "now", arg
        if label not in labels:
            labels.append(label)
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    print(f"warning: {b['name']}: {b.get('error_message')}", file=sys.stderr)
                    continue
                m = re.match(r"^(libdeflate/)?scaling/L(\d)/threads:(\d+)", b.get("run_name", b["name"]))
                if not m or b.get("bytes_per_second") is None:
                    continue
                who = "libdeflate" if m.group(1) else label
                key = (who, int(m.group(2)), int(m.group(3)))
                best[key] = max(best.get(key, 0.0), b["bytes_per_second"] / 1e6)
                cores = int(b.get("cores", cores or 0))
    print(f"compression on threads, {cores} cores available to the process; MB/s of input, "
          "best round")
    for label in labels:
        for level in (6, 9):
            one = best.get((label, level, 1))
            peer = best.get(("libdeflate", level, 1))
            if one is None:
                continue
            name = "plim" if len(labels) == 1 else f"plim {label}"
            print(f"\n{name}, level {level}" +
                  (f"   (libdeflate, one thread: {peer:.1f} MB/s)" if peer else ""))
            print(f"  {'threads':>7} {'MB/s':>8} {'speedup':>8} {'per thread':>10} {'x libdeflate':>12}")
            for (who, lv, n), speed in sorted(best.items(), key=lambda kv: kv[0][2]):
                if who != label or lv != level:
                    continue
                up = speed / one
                vs = f"{speed / peer:12.2f}" if peer else f"{'-':>12}"
                print(f"  {n:>7} {speed:8.1f} {up:8.2f} {up / n:10.2f} {vs}")


if __name__ == "__main__":
    main(sys.argv[1:])
