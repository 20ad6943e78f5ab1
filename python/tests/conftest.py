"""Shared fixtures: the test data beside the checkout, and small inputs."""

import os
import pathlib

import pytest

import plim

REPO = pathlib.Path(__file__).resolve().parents[2]


def shared_dir():
    """../shared beside the checkout, or $PLIM_SHARED_DIR."""
    return pathlib.Path(os.environ.get("PLIM_SHARED_DIR", REPO.parent / "shared"))


def _files(sub):
    d = shared_dir() / sub
    return sorted(p for p in d.iterdir() if p.is_file()) if d.is_dir() else []


CORPUS = _files("corpus")
VECTORS = _files("vectors")

# The thread counts that decoding is tested on: one, the parallel decoder on
# two, and on every core; each must give one thread's bytes and failures.
THREADS = [1, 2, 0]


def outcome(call):
    """What a call comes to: its result, or its exception's type and text."""
    try:
        return call()
    except Exception as e:  # every failure is compared, whatever its type
        return type(e), str(e)


def good():
    """A small gzip member, to damage."""
    return plim.compress(b"some data, some data, some data", mtime=7)


def flipped(data, index):
    b = bytearray(data)
    b[index] ^= 0x01
    return bytes(b)


# Every kind of damage, with the standard module's exception and message.
DAMAGE = [
    ("not gzip", lambda g: b"PK" + g, plim.BadGzipFile, "Not a gzipped file (b'PK')"),
    ("zeros first", lambda g: b"\0\0" + g, plim.BadGzipFile, r"Not a gzipped file (b'\x00\x00')"),
    ("one byte", lambda g: b"\x1f", plim.BadGzipFile, r"Not a gzipped file (b'\x1f')"),
    ("quote in magic", lambda g: b"'x", plim.BadGzipFile, "Not a gzipped file (b\"'x\")"),
    ("trailing garbage", lambda g: g + b"\0\0xy", plim.BadGzipFile, "Not a gzipped file (b'xy')"),
    ("method", lambda g: g[:2] + b"\x07" + g[3:], plim.BadGzipFile, "Unknown compression method"),
    ("crc", lambda g: flipped(g, len(g) - 8), plim.BadGzipFile, "CRC check failed 0x"),
    ("length", lambda g: flipped(g, len(g) - 4), plim.BadGzipFile,
     "Incorrect length of data produced"),
    ("block type", lambda g: g[:10] + b"\x07" + g[11:], plim.BadGzipFile, "invalid block type"),
    ("cut in header", lambda g: g[:5], EOFError, "Compressed file ended before the end-of-stream"),
    ("cut in data", lambda g: g[:15], EOFError, "Compressed file ended before the end-of-stream"),
    ("cut in trailer", lambda g: g[:-1], EOFError, "Compressed file ended before the end-of-stream"),
    ("second cut", lambda g: g + g[:12], EOFError, "Compressed file ended before the end-of-stream"),
]


@pytest.fixture(scope="session")
def corpus():
    if not CORPUS:
        pytest.skip("no corpus in %s" % shared_dir())
    return {p.name: p.read_bytes() for p in CORPUS}


@pytest.fixture(scope="session")
def text():
    """Some lines of text, a few hundred KiB, that compress well."""
    return b"".join(b"line %d of the text, %x in hex\n" % (i, i * 7919) for i in range(12000))


@pytest.fixture(scope="session")
def big():
    """Input large enough for compression on threads (several MiB)."""
    if CORPUS:
        data = b"".join(p.read_bytes() for p in CORPUS)
    else:
        data = bytes(range(256)) * 4096
    return (data * (6 * 2**20 // len(data) + 1))[:6 * 2**20]


@pytest.fixture(scope="session")
def big_gzip(big):
    """big as one gzip member of about 2 MiB: past the size below which the
    parallel decoder has nothing to share out."""
    packed = plim.compress(big, 1, mtime=0)
    assert len(packed) > 3 * 2**20 // 2
    return packed
