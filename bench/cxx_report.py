#!/usr/bin/env python3
"""The C++ interface against the C calls, from the benchmark program's JSON.

    plim_bench --benchmark_filter='^(c|cxx)/' --benchmark_repetitions=10 \\
        --benchmark_enable_random_interleaving=true --benchmark_min_time=0.3 \\
        --benchmark_format=json > run.json
    cxx_report.py run.json [more.json ...]

For every pair the best round counts (the fastest, on a shared, noisy
machine), and the ratio is C++ time over C time: 1.00 is equal, above 1
means the C++ interface is slower.
"""
import json
import sys

PAIRS = [
    ("cxx/compress/L1", "c/compress/L1"),
    ("cxx/compress/L6", "c/compress/L6"),
    ("cxx/decompress_into", "c/decompress"),
    ("cxx/decompress", "c/decompress/grown"),
    ("cxx/decompress", "c/decompress"),
    ("cxx/ostream/L1", "c/gzwrite/L1"),
    ("cxx/ostream/L6", "c/gzwrite/L6"),
    ("cxx/istream", "c/gzread"),
]


def main(paths):
    best = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type", "iteration") != "iteration":
                    continue
                name = b.get("run_name", b["name"])
                best[name] = min(best.get(name, float("inf")), b["real_time"])
    for cxx, c in PAIRS:
        if cxx in best and c in best:
            print(f"{cxx:22} / {c:20} {best[cxx] / best[c]:.3f}"
                  f"   ({best[cxx] / 1e6:.2f} ms, {best[c] / 1e6:.2f} ms)")


if __name__ == "__main__":
    main(sys.argv[1:])
