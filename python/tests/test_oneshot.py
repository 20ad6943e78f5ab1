"""compress(), decompress() and the checksums."""

import array
import hashlib
import mmap
import re
import struct

import pytest

import plim

from conftest import (CORPUS, DAMAGE, REPO, THREADS, VECTORS, flipped, good, outcome,
                      shared_dir)

PINNED = REPO / "tests" / "compress" / "compress_pinned_digests.inc"


def pinned_digests():
    """The C++ library's pinned digests: (case, input) -> SHA-256 of its bytes."""
    if not PINNED.is_file():
        return {}
    found = re.findall(r'\{"([^"]+)", "([^"]+)", \d+, "([0-9a-f]{64})"', PINNED.read_text())
    return {(case, name): digest for case, name, digest in found}


@pytest.mark.parametrize("threads", [1, 0])
def test_bytes_are_the_library_pinned_bytes(corpus, threads):
    # The C++ tests pin the library's output for every level (wrapped) and
    # for raw level 6; the package writes those very bytes on any thread count.
    digests = pinned_digests()
    if not digests:
        pytest.skip("no pinned digests")
    cases = [("L%d" % level, level, "wrapped") for level in range(10)] + [("L6 raw15", 6, "raw")]
    checked = 0
    for case, level, fmt in cases:
        for name, data in corpus.items():
            if (case, name) not in digests:
                continue
            packed = plim.compress(data, level, format=fmt, threads=threads)
            assert hashlib.sha256(packed).hexdigest() == digests[case, name], (case, name)
            checked += 1
    assert checked >= 100


def test_gzip_is_the_raw_data_in_the_standard_header(corpus):
    data = corpus["alice29.txt"]
    for level, xfl in [(9, 2), (1, 4), (6, 0), (0, 0)]:
        packed = plim.compress(data, level, mtime=1234567890)
        assert packed[:10] == struct.pack("<BBBBLBB", 0x1F, 0x8B, 8, 0, 1234567890, xfl, 255)
        assert packed[10:-8] == plim.compress(data, level, format="raw")
        assert packed[-8:] == struct.pack("<LL", plim.crc32(data), len(data))
        assert plim.decompress(packed) == data


def test_gzip_mtime_defaults_to_now():
    import time
    before = int(time.time())
    stamp = struct.unpack("<L", plim.compress(b"x")[4:8])[0]
    assert before <= stamp <= time.time() + 1


@pytest.mark.parametrize("fmt", ["gzip", "wrapped", "raw"])
@pytest.mark.parametrize("level", [0, 1, 4, 6, 9])
def test_round_trip_over_the_corpus(corpus, fmt, level):
    for name, data in corpus.items():
        packed = plim.compress(data, level, format=fmt)
        assert plim.decompress(packed, format=fmt) == data, name
        assert plim.decompress(packed, format="auto") == data, name


def test_round_trip_of_edge_inputs():
    for data in [b"", b"a", b"\0" * 100000, bytes(range(256)) * 300]:
        for fmt in ["gzip", "wrapped", "raw"]:
            assert plim.decompress(plim.compress(data, format=fmt), format=fmt) == data


def test_threads_give_the_same_bytes(big):
    for level in [1, 6, 9]:
        one = plim.compress(big, level, mtime=0)
        for threads in [2, 0]:
            assert plim.compress(big, level, mtime=0, threads=threads) == one
    assert plim.decompress(one, threads=4) == big


def other_writers():
    """The streams of other encoders in ../shared/vectors with their originals."""
    for path in VECTORS:
        m = re.match(r"(.+?)\.(L\d+\.rfc1951|L\d+\.rfc1950|L9\.gz|7z\.gz)$", path.name)
        if not m:
            continue
        original = shared_dir() / "vectors" / "inputs" / m.group(1)
        if not original.is_file():
            original = shared_dir() / "corpus" / m.group(1)
        fmt = {"rfc1951": "raw", "rfc1950": "wrapped"}.get(path.suffix[1:], "gzip")
        yield pytest.param(path, original, fmt, id=path.name)


@pytest.mark.parametrize("path,original,fmt", list(other_writers()))
def test_streams_of_other_writers(path, original, fmt):
    data = path.read_bytes()
    assert plim.decompress(data, format=fmt) == original.read_bytes()
    if fmt != "raw":
        assert plim.decompress(data, format="auto") == original.read_bytes()


def test_members_and_padding(corpus):
    members = shared_dir() / "vectors" / "alice29+sum.members.gz"
    if members.is_file():
        assert plim.decompress(members.read_bytes()) == corpus["alice29.txt"] + corpus["sum"]
    a, b = plim.compress(b"first "), plim.compress(b"second")
    assert plim.decompress(a + b) == b"first second"
    assert plim.decompress(a + b"\0" * 5 + b + b"\0\0") == b"first second"
    assert plim.decompress(b"") == b""


def test_members_on_threads(big, big_gzip):
    # Members large and small, with zeros between and after them: on threads
    # each large one's data is shared out, the rest read as on one thread.
    small = [big[i:i + 50000] for i in range(0, 2000000, 50000)]
    packed_small = [plim.compress(p, 1) for p in small]
    layouts = [
        ([big_gzip, big_gzip], big + big),
        ([big_gzip, b"\0" * 5, big_gzip, b"\0\0"], big + big),
        (packed_small, b"".join(small)),
        (packed_small[:3] + [big_gzip] + packed_small[3:6], b"".join(small[:3]) + big +
         b"".join(small[3:6])),
        ([plim.compress(b""), big_gzip, plim.compress(b"")], big),
    ]
    for parts, expect in layouts:
        for threads in THREADS:
            assert plim.decompress(b"".join(parts), threads=threads) == expect


def test_any_contiguous_buffer(text):
    packed = plim.compress(text)
    with mmap.mmap(-1, len(packed)) as m:
        m.write(packed)
        views = [bytearray(packed), memoryview(packed), array.array("B", packed), m,
                 memoryview(b"xx" + packed)[2:]]
        for v in views:
            assert plim.decompress(v) == text
    assert plim.decompress(plim.compress(array.array("I", [1, 2, 3]))) == array.array(
        "I", [1, 2, 3]).tobytes()
    with pytest.raises(BufferError):
        plim.compress(memoryview(text)[::2])
    with pytest.raises(TypeError):
        plim.compress("text")


@pytest.mark.parametrize("damage,exception,message", [(d[1], d[2], d[3]) for d in DAMAGE],
                         ids=[d[0] for d in DAMAGE])
def test_damaged_gzip(big_gzip, damage, exception, message):
    for threads in THREADS:
        with pytest.raises(exception) as caught:
            plim.decompress(damage(good()), threads=threads)
        assert str(caught.value).startswith(message)
    # Data large enough to share out fails on every thread count as on one.
    bad = damage(big_gzip)
    one = outcome(lambda: plim.decompress(bad))
    assert one[0] is exception and one[1].startswith(message)
    for threads in THREADS[1:]:
        assert outcome(lambda: plim.decompress(bad, threads=threads)) == one
    assert issubclass(plim.BadGzipFile, OSError) and issubclass(plim.BadGzipFile, plim.error)


def test_damage_inside_the_data_fails_as_on_one_thread(big_gzip):
    # Wherever a member's data is damaged, in the first member or a later
    # one, the parallel decoder meets the failure one thread meets.
    two = big_gzip + big_gzip
    texts = set()
    for share in [0.2, 0.33, 0.6, 0.7, 0.9]:
        place = int(len(two) * share)
        for bad in [flipped(two, place), two[:place] + b"\xff" * 200 + two[place + 200:]]:
            one = outcome(lambda: plim.decompress(bad))
            assert isinstance(one, tuple) and issubclass(one[0], plim.BadGzipFile), one
            texts.add(one[1].split(" 0x")[0])
            for threads in THREADS[1:]:
                assert outcome(lambda: plim.decompress(bad, threads=threads)) == one
    # Both kinds were met: a check that fails, and data that cannot decode.
    assert "CRC check failed" in texts and len(texts) >= 3, texts


def test_crc_message_gives_both_values():
    g = good()
    bad = flipped(g, len(g) - 8)
    stored, real = struct.unpack("<L", bad[-8:-4])[0], struct.unpack("<L", g[-8:-4])[0]
    with pytest.raises(plim.BadGzipFile, match="CRC check failed %s != %s$" % (hex(stored), hex(real))):
        plim.decompress(bad)


def test_damaged_wrapped_and_raw_on_threads(big):
    w = plim.compress(big, 1, format="wrapped")
    r = plim.compress(big, 1, format="raw")
    cases = [(flipped(w, len(w) - 1), "wrapped"), (w + b"x", "wrapped"), (w[:-2], "wrapped"),
             (flipped(w, len(w) // 2), "wrapped"), (flipped(w, len(w) // 2), "auto"),
             (r[:-1], "raw"), (r + b"\0", "raw"), (flipped(r, len(r) // 2), "raw")]
    for data, fmt in cases:
        # Raw data has no check: a damaged byte may decode to other bytes.
        one = outcome(lambda: plim.decompress(data, format=fmt))
        for threads in THREADS[1:]:
            assert outcome(lambda: plim.decompress(data, format=fmt, threads=threads)) == one
    for threads in THREADS:
        assert plim.decompress(w, format="auto", threads=threads) == big
        assert plim.decompress(r, format="raw", threads=threads) == big


def test_damaged_wrapped_and_raw():
    w = plim.compress(b"wrapped data " * 50, format="wrapped")
    with pytest.raises(plim.error, match="incorrect data check"):
        plim.decompress(flipped(w, len(w) - 1), format="wrapped")
    with pytest.raises(plim.error, match="trailing data"):
        plim.decompress(w + b"x", format="wrapped")
    with pytest.raises(EOFError):
        plim.decompress(w[:-2], format="wrapped")
    r = plim.compress(b"raw data " * 50, format="raw")
    with pytest.raises(EOFError):
        plim.decompress(r[:-1], format="raw")
    with pytest.raises(plim.error):
        plim.decompress(b"\xff" * 20, format="raw")


def test_limit_stops_a_bomb_before_it_grows(big, big_gzip):
    bomb = plim.compress(b"\0" * (50 << 20), 9)
    assert len(bomb) < 100000
    with pytest.raises(plim.error, match="output exceeds the limit"):
        plim.decompress(bomb, limit=1 << 20)
    for threads in THREADS:
        assert plim.decompress(big_gzip * 2, limit=2 * len(big), threads=threads) == big * 2
        with pytest.raises(plim.error, match="output exceeds the limit"):
            plim.decompress(big_gzip * 2, limit=2 * len(big) - 1, threads=threads)
    for fmt in ["gzip", "raw"]:
        small = plim.compress(b"abc" * 1000, format=fmt)
        assert plim.decompress(small, format=fmt, limit=3000) == b"abc" * 1000
        with pytest.raises(plim.error):
            plim.decompress(small, format=fmt, limit=2999)


def test_bad_arguments():
    for call in [lambda: plim.compress(b"x", 10), lambda: plim.compress(b"x", format="zip"),
                 lambda: plim.decompress(b"x", format="zip"), lambda: plim.compress(b"x", threads=-1),
                 lambda: plim.decompress(b"x", limit=-1), lambda: plim.decompress(b"x", threads=-1),
                 lambda: plim.compress(b"x", format="raw", mtime=5)]:
        with pytest.raises(ValueError):
            call()


def test_checksums():
    assert plim.crc32(b"") == 0 and plim.adler32(b"") == 1
    assert plim.crc32(b"123456789") == 0xCBF43926
    assert plim.adler32(b"Wikipedia") == 0x11E60398
    data = bytes(range(256)) * 1000
    for cut in [0, 1, 255, 70000, len(data)]:
        assert plim.crc32(data[cut:], plim.crc32(data[:cut])) == plim.crc32(data)
        assert plim.adler32(data[cut:], plim.adler32(data[:cut])) == plim.adler32(data)
    assert plim.crc32(memoryview(data)) == plim.crc32(data)
