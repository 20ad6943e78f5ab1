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
