#!/usr/bin/env python3
"""The many-small-files table from the benchmark program's JSON.

    files_report.py RESULT.json [RESULT.json ...]

Each RESULT is one run of plim_bench with the command/files benchmarks;
several are several rounds, and the best round of each counts.  Prints,
for compressing and decompressing the files in place, the seconds of plim
on every core, plim -T1 and the peer's command (when it was installed),
and the ratios between them.
"""
import json
import re
import sys


def main(paths):
    best = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    print(f"warning: {b['name']}: {b.get('error_message')}", file=sys.stderr)
                    continue
                m = re.match(r"^(libdeflate/)?command/files/(compress|decompress)/([^/]+)",
                             b.get("run_name", b["name"]))
                if not m:
                    continue
                who = "peer" if m.group(1) else ("plim -T1" if m.group(3).endswith("-T1") else "plim")
                key = (m.group(2), who)
                seconds = b["real_time"] / 1e3  # milliseconds
                best[key] = min(best.get(key, seconds), seconds)
    print("many small files in place, seconds, best round")
    print(f"  {'job':<11} {'plim':>7} {'plim -T1':>9} {'peer':>7} "
          f"{'plim/-T1':>9} {'plim/peer':>10} {'-T1/peer':>9}")
    for job in ("compress", "decompress"):
        row = [best.get((job, w)) for w in ("plim", "plim -T1", "peer")]
        if row[0] is None:
            continue
        cells = [f"{v:7.3f}" if v else f"{'-':>7}" for v in row]

        def ratio(a, b, width):
            return f"{a / b:{width}.2f}" if a and b else f"{'-':>{width}}"

        print(f"  {job:<11} {cells[0]} {cells[1]:>9} {cells[2]} "
              f"{ratio(row[0], row[1], 9)} {ratio(row[0], row[2], 10)} {ratio(row[1], row[2], 9)}")


if __name__ == "__main__":
    main(sys.argv[1:])
