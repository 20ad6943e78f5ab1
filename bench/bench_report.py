#!/usr/bin/env python3
"""Puts plim and its peers side by side from the benchmark program's JSON.

    bench_report.py [--file NAME] LABEL=RESULT.json [LABEL=RESULT.json ...]

Each RESULT is one run of plim_bench --benchmark_format=json; LABEL says
which libplim it measured ("now", or "before" for the build of an earlier
commit).  Several runs with the same label are several rounds: for every
benchmark the best round counts (the fastest, on a shared, noisy machine).
The peers' benchmarks are taken from every run, whatever its label.

Prints, for the corpus file NAME ("(all)" by default, the whole corpus):
checksums (plim against ISA-L and libdeflate), decompression (whole buffer
and 16 KiB pieces against libdeflate's whole-buffer call, and ISA-L) and
compression at levels 1, 6 and 9 (against libdeflate and, with "before",
plim's earlier build).  Ratios are plim's speed over the other's: above 1
means plim is faster.
"""
import json
import sys

PEERS = ("libdeflate/", "isal/")


def load(args):
    best = {}  # (label, name) -> (bytes per second, counters)
    labels = []
    for arg in args:
        label, _, path = arg.partition("=")
        if label not in labels:
            labels.append(label)
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    print(f"warning: {label}: {b['name']}: {b.get('error_message')}", file=sys.stderr)
                    continue
                name = b.get("run_name", b["name"])
                speed = b.get("bytes_per_second")
                if speed is None:
                    continue
                key = ("peer" if name.startswith(PEERS) else label, name)
                if key not in best or speed > best[key][0]:
                    best[key] = (speed, b)
    return best, labels


def speed(best, label, name):
    hit = best.get((label, name))
    return hit[0] if hit else None


def human(v):
    if v is None:
        return "-"
    return f"{v / 1e9:.2f} GB/s" if v >= 1e9 else f"{v / 1e6:.1f} MB/s"


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def table(title, header, rows):
    rows = [r for r in rows if any(c not in ("-", "") for c in r[1:])]
    if not rows:
        return
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(f"\n{title}\n")
    for r in [header, ["-" * w for w in widths]] + rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")


def main(argv):
    file = "(all)"
    if len(argv) > 1 and argv[0] == "--file":
        file, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    best, labels = load(argv)
    now = labels[0]
    before = next((l for l in labels if l != now), None)

    def plim_cols(name):
        cols = [human(speed(best, now, name))]
        if before:
            cols += [human(speed(best, before, name)),
                     ratio(speed(best, now, name), speed(best, before, name))]
        return cols

    def plim_head():
        return ["plim"] + ([f"plim {before}", f"plim / {before}"] if before else [])

    rows = []
    for op, peers in (("crc32", ("isal", "libdeflate")), ("adler32", ("libdeflate",))):
        mine = speed(best, now, f"{op}/{file}")
        row = [op] + plim_cols(f"{op}/{file}")
        for peer in ("isal", "libdeflate"):
            theirs = speed(best, "peer", f"{peer}/{op}/{file}") if peer in peers else None
            row += [human(theirs), ratio(mine, theirs)]
        rows.append(row)
    table(f"Checksums over {file}",
          ["operation"] + plim_head() + ["ISA-L", "plim / ISA-L", "libdeflate", "plim / libdeflate"],
          rows)

    peer_whole = speed(best, "peer", f"libdeflate/inflate/whole/{file}")
    rows = []
    for piece in ("whole", "16KiB"):
        mine = speed(best, now, f"inflate/{piece}/{file}")
        isal = speed(best, "peer", f"isal/inflate/{piece}/{file}")
        rows.append([f"inflate, {'whole buffer' if piece == 'whole' else '16 KiB pieces'}"]
                    + plim_cols(f"inflate/{piece}/{file}")
                    + [human(peer_whole), ratio(mine, peer_whole), human(isal), ratio(mine, isal)])
    table(f"Decompression of {file} (raw, plim's level-6 output; libdeflate always whole buffer)",
          ["operation"] + plim_head()
          + ["libdeflate whole", "plim / libdeflate", "ISA-L same pieces", "plim / ISA-L"],
          rows)

    rows = []
    for level in (1, 6, 9):
        name = f"deflate/L{level}/{file}"
        mine = speed(best, now, name)
        theirs = speed(best, "peer", f"libdeflate/{name}")
        sizes = [best.get((now, name)), best.get(("peer", f"libdeflate/{name}"))]
        sizes = [f"{s[1]['ratio']:.3f}" if s and "ratio" in s[1] else "-" for s in sizes]
        rows.append([f"level {level}"] + plim_cols(name)
                    + [human(theirs), ratio(mine, theirs), sizes[0], sizes[1]])
    table(f"Compression of {file} (whole buffer, raw, window 15, memory level 8)",
          ["level"] + plim_head()
          + ["libdeflate", "plim / libdeflate", "plim size ratio", "libdeflate size ratio"],
          rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
