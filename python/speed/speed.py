"""The package's speed beside the C++ library's, on large files.

Run by hand, with the Python of an environment where the package is
installed, from the checkout (it builds a small C++ timer against the
library archive that the package build made):

    ~/venv/bin/python python/speed/speed.py [--size-mb 100] [--rounds 5]

It prints, best of the rounds, alternating the package and the library:
  - decompression of a gzip file of the corpus repeated to the size, on one
    thread and on all: plim.decompress() and plim.open(f).read() beside the
    library's one call plim::decompress with the same threads (the package
    must be within 10 %);
  - a loop over the lines of a text file of that size, compressed, in binary
    and text mode, on one thread and on all, beside the same loop over the
    file uncompressed, read from the page cache (within 2x);
  - compression at level 6 on 1, 2, 4, 8 and all threads, the package's
    compress(format="raw") beside the library's plim::compress (raw).
"""

import argparse
import glob
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import plim

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def best(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def build_timer(work, archive):
    if archive is None:
        found = glob.glob(str(ROOT / "python" / "build" / "temp.*" / "plim-library" / "src" /
                              "cxx" / "libplimcxx.a"))
        if not found:
            sys.exit("speed: no libplimcxx.a: install the package from this checkout first, "
                     "or give --archive")
        archive = found[0]
    timer = work / "cxx_timer"
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", str(ROOT / "include"),
                    str(HERE / "cxx_timer.cpp"), archive, "-pthread", "-o", str(timer)],
                   check=True)
    return timer


def cxx(timer, *args):
    out = subprocess.run([str(timer), *map(str, args)], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return float(out.split()[0])


def make_inputs(work, size):
    corpus = ROOT.parent / "shared" / "corpus"
    if corpus.is_dir():
        seed = b"".join(p.read_bytes() for p in sorted(corpus.iterdir()) if p.is_file())
    else:
        seed = b"".join(b"%d %x filler text\n" % (i, i * 7919) for i in range(100000))
    data = (seed * (size // len(seed) + 1))[:size]
    (work / "data.bin").write_bytes(data)
    (work / "data.gz").write_bytes(plim.compress(data, 6, threads=0))
    lines = []
    n = 0
    i = 0
    while n < size:
        line = b"%d,%x,the quick brown fox jumps over the lazy dog,%d\n" % (i, i * 2654435761 % 2**32,
                                                                          i % 1000)
        lines.append(line)
        n += len(line)
        i += 1
    text = b"".join(lines)
    (work / "lines.txt").write_bytes(text)
    (work / "lines.txt.gz").write_bytes(plim.compress(text, 6, threads=0))
    return data


def loop_lines(path, mode, opener=open, **kwargs):
    def run():
        if "t" in mode:
            kwargs["encoding"] = "utf-8"
        with opener(path, mode, **kwargs) as f:
            for _ in f:
                pass
    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size-mb", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--archive", help="libplimcxx.a to time the C++ library from")
    args = ap.parse_args()
    size = args.size_mb * 1000 * 1000
    with tempfile.TemporaryDirectory(prefix="plim-speed-") as name:
        work = pathlib.Path(name)
        timer = build_timer(work, args.archive)
        data = make_inputs(work, size)
        packed = (work / "data.gz").read_bytes()
        mb = size / 1e6

        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        print("decompression, %d MB of output (%s, %d cores)" % (args.size_mb, plim.__version__,
                                                                 cores))
        for threads in [1, 0]:
            c, d, r = [], [], []
            for _ in range(args.rounds):  # interleaved, against the load of the moment
                c.append(cxx(timer, "decompress", work / "data.gz", 1, threads or cores))
                d.append(best(lambda: plim.decompress(packed, threads=threads), 1))
                r.append(best(lambda: plim.open(work / "data.gz", threads=threads).read(), 1))
            base = min(c)
            on = "threads=%s" % (threads or "all")
            for what, t in [("C++ plim::decompress, %s" % on, base),
                            ("plim.decompress(data, %s)" % on, min(d)),
                            ("plim.open(f, %s).read()" % on, min(r))]:
                print("  %-40s %8.1f MB/s  %5.3f of C++ time" % (what, mb / t, t / base))

        print("lines of a text file, %d MB" % args.size_mb)
        for mode in ["rb", "rt"]:
            plain = best(loop_lines(work / "lines.txt", mode), args.rounds)
            for threads in [1, 0]:
                packed_loop = best(loop_lines(work / "lines.txt.gz", mode, plim.open,
                                              threads=threads), args.rounds)
                print("  %-40s %8.3f s uncompressed, %8.3f s compressed: %4.2fx" % (
                    "for line in open(f, %r, threads=%s)" % (mode, threads or "all"), plain,
                    packed_loop, packed_loop / plain))

        print("compression at level 6, raw, %d MB of input" % args.size_mb)
        one_c = one_p = None
        for threads in [1, 2, 4, 8, 0]:
            tc = cxx(timer, "compress", work / "data.bin", 6, threads, max(1, args.rounds // 2))
            tp = best(lambda: plim.compress(data, 6, format="raw", threads=threads),
                      max(1, args.rounds // 2))
            one_c = one_c or tc
            one_p = one_p or tp
            print("  threads=%-3s C++ %7.1f MB/s (x%5.2f)   plim.compress %7.1f MB/s (x%5.2f)" % (
                threads if threads else "all", mb / tc, one_c / tc, mb / tp, one_p / tp))


if __name__ == "__main__":
    main()
