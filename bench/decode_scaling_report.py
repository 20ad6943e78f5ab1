#!/usr/bin/env python3
"""The decode-scaling table from the benchmark program's JSON.

    decode_scaling_report.py RESULT.json [RESULT.json ...]

Each RESULT is one run of plim_bench with the decode-scaling benchmarks;
several are several rounds, and the best round of each benchmark counts.
Prints, for each writer's file, MB/s of output at each thread count, the
speedup over one thread, and plim on all cores over libdeflate's
whole-buffer decoder and ISA-L's, each on one thread.
"""
import json
import re
import sys


def main(paths):
    best = {}
    ratio = {}
    cores = None
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    print(f"warning: {b['name']}: {b.get('error_message')}", file=sys.stderr)
                    continue
                m = re.match(r"^((libdeflate|isal)/)?decode-scaling/([^/]+)/threads:(\d+)",
                             b.get("run_name", b["name"]))
                if not m or b.get("bytes_per_second") is None:
                    continue
                key = (m.group(2) or "plim", m.group(3), int(m.group(4)))
                best[key] = max(best.get(key, 0.0), b["bytes_per_second"] / 1e6)
                if "ratio" in b:
                    ratio[m.group(3)] = b["ratio"]
                cores = int(b.get("cores", cores or 0))
    writers = sorted({w for (_, w, _) in best}, key=lambda w: (not w.startswith("plim"), w))
    counts = sorted({n for (who, _, n) in best if who == "plim"})
    print(f"decompression on threads, {cores} cores available to the process; MB/s of output, "
          "best round")
    head = "".join(f"{'T=' + str(n):>9}" for n in counts)
    print(f"\n{'file':<16}{'ratio':>7}{head}{'libdeflate':>11}{'ISA-L':>8}   "
          f"{'all/1':>6}{'4/1':>6}{'all/libd':>9}{'all/ISA-L':>10}")
    for w in writers:
        row = [best.get(("plim", w, n)) for n in counts]
        one = best.get(("plim", w, 1))
        top = best.get(("plim", w, counts[-1])) if counts else None
        four = best.get(("plim", w, 4))
        ld = best.get(("libdeflate", w, 1))
        isal = best.get(("isal", w, 1))
        cells = "".join(f"{v:9.0f}" if v else f"{'-':>9}" for v in row)
        fmt = lambda v: f"{v:11.0f}" if v else f"{'-':>11}"
        def r(a, b, width):
            return f"{a / b:{width}.2f}" if a and b else f"{'-':>{width}}"
        print(f"{w:<16}{ratio.get(w, 0):7.3f}{cells}{fmt(ld)}{(f'{isal:8.0f}' if isal else '       -')}   "
              f"{r(top, one, 6)}{r(four, one, 6)}{r(top, ld, 9)}{r(top, isal, 10)}")


if __name__ == "__main__":
    main(sys.argv[1:])
