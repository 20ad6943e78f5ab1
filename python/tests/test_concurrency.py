"""The interpreter lock is released while the engines work, and nothing
leaks over many small calls."""

import gc
import io
import sys
import threading
import tracemalloc

import pytest

import plim


def runs_beside(long_call, short_call, count=20):
    """Whether short_call runs count times while long_call, started first
    on another thread, is still working: it cannot if long_call holds the
    interpreter lock throughout.  A long switch interval keeps the lock from
    being handed over on a timer: only a call that lets it go passes it."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        return _runs_beside(long_call, short_call, count)
    finally:
        sys.setswitchinterval(interval)


def _runs_beside(long_call, short_call, count):
    started = threading.Event()
    done = threading.Event()
    failed = []

    def worker():
        started.set()
        try:
            long_call()
        except BaseException as e:  # raised again on the test's thread
            failed.append(e)
        done.set()

    t = threading.Thread(target=worker)
    t.start()
    started.wait()
    for _ in range(count):
        short_call()
    beside = not done.is_set()
    t.join()
    if failed:
        raise failed[0]
    return beside


@pytest.fixture(scope="module")
def slow_input():
    # Level 9 over a few MiB takes a good fraction of a second on one core,
    # hundreds of times longer than the short calls beside it.
    words = b"".join(b"%d fox %x dog %d\n" % (i, i * 2654435761 % 2**32, i % 97)
                     for i in range(200000))
    return words


def test_two_threads_compress_at_once(slow_input):
    small = slow_input[:2000]
    assert runs_beside(lambda: plim.compress(slow_input, 9), lambda: plim.compress(small, 1))


@pytest.mark.parametrize("threads", [1, 2])
def test_decompress_and_files_leave_the_lock(slow_input, threads):
    packed = plim.compress(slow_input * 8, 1)
    assert runs_beside(lambda: plim.decompress(packed, threads=threads),
                       lambda: plim.crc32(b"x" * 100), 200)
    assert runs_beside(lambda: plim.GzipFile(fileobj=io.BytesIO(packed), threads=threads).read(),
                       lambda: plim.crc32(b"x" * 100), 200)
    assert runs_beside(lambda: sum(map(len, plim.GzipFile(fileobj=io.BytesIO(packed),
                                                          threads=threads))),
                       lambda: plim.crc32(b"x" * 100), 200)
    assert runs_beside(lambda: plim.Compressor(9).compress(slow_input),
                       lambda: plim.compress(b"y" * 100), 5)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_no_leak_over_a_million_small_calls():
    packed = plim.compress(b"small input", 1)
    raw = plim.compress(b"small input", 1, format="raw")
    buf = bytearray(64)

    def calls(n):
        for _ in range(n):
            plim.decompress(packed)
            plim.decompress(raw, format="raw")
            plim.crc32(b"small input")
            plim.adler32(buf)
        for _ in range(n // 100):
            plim.compress(b"small input", 1)
            d = plim.Decompressor()
            d.decompress(packed, 3)
            c = plim.Compressor(1)
            c.compress(b"x")
            c.flush()
            with plim.GzipFile(fileobj=io.BytesIO(packed)) as f:
                f.readinto(buf)
            # Decoding on threads: its worker, the parallel decoder and
            # their memory all go with the file.
            with plim.GzipFile(fileobj=io.BytesIO(packed), threads=2) as f:
                f.readinto(buf)
            try:
                plim.decompress(b"bad data")
            except plim.BadGzipFile:
                pass

    calls(20000)  # caches and arenas settle first
    gc.collect()
    tracemalloc.start()
    before_traced = tracemalloc.get_traced_memory()[0]
    before_rss = rss_kib()
    calls(250000)  # a million calls of the first kinds in all, 10000 of the others
    gc.collect()
    grown_traced = tracemalloc.get_traced_memory()[0] - before_traced
    tracemalloc.stop()
    grown_rss = rss_kib() - before_rss
    assert grown_traced < 64 * 1024, grown_traced
    assert grown_rss < 8 * 1024, grown_rss
