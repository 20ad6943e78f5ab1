"""open() and GzipFile: the standard module's documented behaviours."""

import builtins
import io
import os
import pathlib
import struct
import subprocess
import sys
import threading

import pytest

import plim

from conftest import DAMAGE, THREADS, good, outcome, shared_dir


def test_modes(tmp_path, text):
    # Each mode of open(), what it gives, and what it does to the file.
    path = tmp_path / "f.gz"
    cases = [  # mode, type, writes?, existing file kept?
        ("wb", plim.GzipFile, True, False), ("w", plim.GzipFile, True, False),
        ("ab", plim.GzipFile, True, True), ("a", plim.GzipFile, True, True),
        ("rb", plim.GzipFile, False, True), ("r", plim.GzipFile, False, True),
        ("wt", io.TextIOWrapper, True, False), ("at", io.TextIOWrapper, True, True),
        ("rt", io.TextIOWrapper, False, True),
    ]
    for mode, kind, writes, keeps in cases:
        path.write_bytes(plim.compress(b"old\n"))
        with plim.open(path, mode, **({"encoding": "ascii"} if "t" in mode else {})) as f:
            assert isinstance(f, kind), mode
            binary = f if kind is plim.GzipFile else f.buffer
            assert binary.mode == (plim.WRITE if writes else plim.READ), mode
            if writes:
                f.write("new\n" if "t" in mode else b"new\n")
            else:
                assert f.read() in (b"old\n", "old\n")
        expect = (b"old\n" if keeps else b"") + (b"new\n" if writes else b"")
        assert plim.decompress(path.read_bytes()) == expect, mode
    path.unlink()
    with plim.open(path, "x") as f:
        f.write(b"x")
    with pytest.raises(FileExistsError):
        plim.open(path, "xb")
    with plim.open(tmp_path / "t.gz", "xt") as f:
        f.write("x")


@pytest.mark.parametrize("threads", THREADS)
def test_lines_of_a_file_held_by_nothing_else(tmp_path, text, threads):
    # A file that only the loop over it holds stays open to its last line,
    # in every mode, and is closed once the loop lets it go.
    path = tmp_path / "l.gz"
    path.write_bytes(plim.compress(text))
    lines = text.splitlines(keepends=True)
    assert [line for line in plim.open(path, threads=threads)] == lines
    packed = path.read_bytes()
    assert [line for line in plim.GzipFile(fileobj=io.BytesIO(packed), threads=threads)] == lines
    assert [line for line in plim.open(path, "rt", encoding="ascii", threads=threads)] == [
        line.decode() for line in lines]
    held = plim.open(path, threads=threads)
    closed = []
    held.close = lambda: closed.append(True)
    lines_iter = iter(held)
    del held
    assert next(lines_iter) == lines[0] and not closed
    del lines_iter
    assert closed


def test_bad_modes_and_arguments(tmp_path):
    for mode in ["rbt", "z", "rw+t"]:
        with pytest.raises(ValueError):
            plim.open(tmp_path / "f.gz", mode)
    for mode in ["rt", "wt"]:
        with pytest.raises(ValueError):
            plim.GzipFile(tmp_path / "f.gz", mode)
    for keyword in ["encoding", "errors", "newline"]:
        with pytest.raises(ValueError, match=keyword):
            plim.open(tmp_path / "f.gz", "wb", **{keyword: "x"})
    with pytest.raises(TypeError):
        plim.open(123.5)
    with pytest.raises(ValueError):
        plim.open(tmp_path / "g.gz", "wb", compresslevel=10)
    assert not (tmp_path / "g.gz").exists() or (tmp_path / "g.gz").stat().st_size == 0


def test_header_fields(tmp_path):
    for filename, stored in [("notes.txt.gz", b"notes.txt"), ("notes.bin", b"notes.bin"),
                             ("caf\u00e9.gz", "caf\u00e9".encode("latin-1")),
                             ("\u0100.gz", b"")]:
        path = tmp_path / filename
        with plim.GzipFile(path, "wb", mtime=1000, compresslevel=1) as f:
            f.write(b"data")
            assert f.mtime == 1000 and f.name == str(path)
        raw = path.read_bytes()
        flags = raw[3]
        assert raw[:3] == b"\x1f\x8b\x08" and raw[4:10] == struct.pack("<LBB", 1000, 4, 255)
        if stored:
            assert flags == 0x08 and raw[10:11 + len(stored)] == stored + b"\0"
        else:
            assert flags == 0
        with plim.GzipFile(path) as f:
            assert f.mtime is None
            assert f.read() == b"data" and f.mtime == 1000
    buf = io.BytesIO()
    with plim.GzipFile(fileobj=buf, mode="wb", mtime=0) as f:
        assert f.name == "" and f.fileobj is buf
        f.write(b"data")
    assert buf.getvalue() == plim.compress(b"data", mtime=0)


def test_file_output_equals_one_call(text):
    for level, threads in [(9, 1), (6, 0), (1, 4)]:
        buf = io.BytesIO()
        with plim.GzipFile(fileobj=buf, mode="wb", compresslevel=level, mtime=5,
                           threads=threads) as f:
            for i in range(0, len(text), 7777):
                assert f.write(memoryview(text)[i:i + 7777]) == len(text[i:i + 7777])
        assert buf.getvalue() == plim.compress(text, level, mtime=5)


@pytest.mark.parametrize("threads", THREADS)
def test_reading_calls(tmp_path, text, threads):
    path = tmp_path / "t.gz"
    path.write_bytes(plim.compress(text[:100000]) + plim.compress(text[100000:]))
    with plim.open(path, threads=threads) as f:
        assert f.readable() and f.seekable() and not f.writable()
        assert f.peek(10)[:10] == text[:10] and f.tell() == 0
        assert f.read(5) == text[:5]
        assert f.read1(10) == text[5:15]
        buf = bytearray(20)
        assert f.readinto(buf) == 20 and buf == text[15:35]
        first = f.readline()
        assert text[35:].startswith(first) and first.endswith(b"\n")
        assert f.readline(3) == text[35 + len(first):38 + len(first)]
        f.seek(0)
        lines = f.readlines()
        assert b"".join(lines) == text and lines == text.splitlines(keepends=True)
        f.seek(99990)
        assert f.read(20) == text[99990:100010]
        f.seek(-10, io.SEEK_CUR)
        assert f.tell() == 100000 and f.read(4) == text[100000:100004]
        assert f.seek(-6, io.SEEK_END) == len(text) - 6 and f.read() == text[-6:]
        f.rewind()
        assert list(f) == lines
        assert f.read() == b"" and f.fileno() == f.fileobj.fileno()
    assert f.closed
    for call in [f.read, f.readline, lambda: f.seek(0), f.tell, lambda: f.peek(1), f.__iter__]:
        with pytest.raises(ValueError):
            call()


def test_writing_calls(tmp_path):
    path = tmp_path / "w.gz"
    with plim.open(path, "wb") as f:
        f.write(b"abc")
        assert f.tell() == 3 and f.seek(10) == 10 and f.seek(2, io.SEEK_CUR) == 12
        with pytest.raises(OSError):
            f.seek(1)
        with pytest.raises(ValueError):
            f.seek(0, io.SEEK_END)
        f.flush()
        partial = path.read_bytes()
        f.write(b"def")
        with pytest.raises(OSError):
            f.read()
        with pytest.raises(OSError):
            f.rewind()
    # After flush(), all data written so far can be read back.
    assert plim.Decompressor().decompress(partial) == b"abc" + b"\0" * 9
    assert plim.decompress(path.read_bytes()) == b"abc" + b"\0" * 9 + b"def"
    with pytest.raises(ValueError):
        f.write(b"x")
    with plim.open(path) as f, pytest.raises(OSError):
        f.write(b"x")


@pytest.mark.parametrize("threads", THREADS)
def test_text_modes(tmp_path, threads):
    text = "caf\u00e9 \u2603\r\nsecond\rthird\n"
    path = tmp_path / "t.gz"
    for encoding, newline in [("utf-8", None), ("latin-1", ""), ("utf-16", "\n")]:
        with plim.open(path, "wt", encoding=encoding, errors="replace", newline=newline) as f:
            f.write(text)
        raw = plim.decompress(path.read_bytes())
        with plim.open(path, "rt", encoding=encoding, newline="", threads=threads) as f:
            back = f.read()
        assert raw == back.encode(encoding, "replace") if encoding != "utf-16" else True
        if encoding != "latin-1":
            written = text if newline is not None else text.replace("\n", os.linesep)
            assert back == written
    with plim.open(path, "wt", encoding="utf-8") as f:
        f.write("a\r\nb\rc\n")
    with plim.open(path, "rt", encoding="utf-8", threads=threads) as f:
        assert f.readlines() == ["a\n", "b\n", "c\n"]
    with plim.open(path, "rt", encoding="utf-8", newline="", threads=threads) as f:
        assert f.readlines() == ["a\r\n", "b\r", "c\n"]
    # tell() and seek() in text mode land on the lines they marked.
    lines = ["%d caf\u00e9\n" % i for i in range(60000)]
    with plim.open(path, "wt", encoding="utf-8") as f:
        f.write("".join(lines))
    with plim.open(path, "rt", encoding="utf-8", threads=threads) as f:
        marks = []
        for i in range(40000):
            if i in (0, 123, 31234, 39999):
                marks.append((f.tell(), lines[i]))
            assert f.readline() == lines[i]
        for mark, line in marks:
            f.seek(mark)
            assert f.readline() == line
        assert f.read() == "".join(lines[40000:])
    path.write_bytes(plim.compress(b"\xff\xfe bad"))
    with plim.open(path, "rt", encoding="utf-8", threads=threads) as f:
        with pytest.raises(UnicodeDecodeError):
            f.read()
    with plim.open(path, "rt", encoding="utf-8", errors="replace", threads=threads) as f:
        assert f.read() == "\ufffd\ufffd bad"


@pytest.mark.parametrize("threads", THREADS)
def test_pipes(tmp_path, text, threads):
    # Neither end can seek: a child writes a file through a pipe, and reads one.
    code = ("import sys, plim\n"
            "with plim.GzipFile(fileobj=sys.stdout.buffer, mode='wb', mtime=3) as f:\n"
            "    f.write(sys.stdin.buffer.read())\n")
    out = subprocess.run([sys.executable, "-c", code], input=text, stdout=subprocess.PIPE,
                         cwd=tmp_path, check=True).stdout
    # The header names the file object, as the standard module's does.
    assert out[3] == 0x08 and out[10:19] == b"<stdout>\0"
    assert out[19:] == plim.compress(text, mtime=3)[10:]
    r, w = os.pipe()
    feeder = threading.Thread(target=lambda: (os.write(w, out * 2), os.close(w)))
    feeder.start()
    with os.fdopen(r, "rb") as pipe, plim.open(pipe, threads=threads) as f:
        assert not pipe.seekable()
        assert f.read(10) == text[:10]
        assert f.read() == text[10:] + text
    feeder.join()


class ShortReads(io.RawIOBase):
    """A file that gives at most 100000 bytes a read, as a device may, and
    tells its descriptor and position."""

    def __init__(self, f):
        self._f = f

    def readable(self):
        return True

    def fileno(self):
        return self._f.fileno()

    def tell(self):
        return self._f.tell()

    def read(self, size=-1):
        return self._f.read(100000 if size < 0 else min(size, 100000))


@pytest.mark.parametrize("threads", THREADS)
def test_sources_that_do_not_give_all_at_once(tmp_path, big, big_gzip, threads):
    # Read whole from the start, a pipe and a file that reads short give all
    # of their members, as a regular file does.
    packed = big_gzip + b"\0" * 3 + plim.compress(b"tail") + b"\0"
    path = tmp_path / "s.gz"
    path.write_bytes(packed)
    with builtins.open(path, "rb") as raw, plim.open(ShortReads(raw), threads=threads) as f:
        assert f.read() == big + b"tail"
    r, w = os.pipe()
    feeder = threading.Thread(target=lambda: (os.write(w, packed), os.close(w)))
    feeder.start()
    with os.fdopen(r, "rb") as pipe, plim.open(pipe, threads=threads) as f:
        assert f.read() == big + b"tail" and f.mtime is not None
    feeder.join()


def test_files_of_other_writers():
    vectors = shared_dir() / "vectors"
    named = sorted(vectors.glob("*.gz")) if vectors.is_dir() else []
    if not named:
        pytest.skip("no vectors")
    for path in named:
        with plim.open(path) as f:
            data = f.read()
        assert data == plim.decompress(path.read_bytes())
        for threads in THREADS[1:]:
            with plim.open(path, threads=threads) as f:
                assert f.read() == data
            with plim.open(path, threads=threads) as f:
                assert b"".join(f) == data
        original = path.name.split(".L9.gz")[0].split(".7z.gz")[0]
        for place in [vectors / "inputs" / original, shared_dir() / "corpus" / original]:
            if place.is_file():
                assert data == place.read_bytes(), path.name


@pytest.mark.parametrize("damage,exception,message", [
    (lambda g: b"PK" + g, plim.BadGzipFile, "Not a gzipped file (b'PK')"),
    (lambda g: g + b"xy", plim.BadGzipFile, "Not a gzipped file (b'xy')"),
    (lambda g: g[:-8] + bytes([g[-8] ^ 1]) + g[-7:], plim.BadGzipFile, "CRC check failed"),
    (lambda g: g[:-4] + bytes([g[-4] ^ 1]) + g[-3:], plim.BadGzipFile, "Incorrect length"),
    (lambda g: g[:-3], EOFError, "Compressed file ended before the end-of-stream marker"),
])
@pytest.mark.parametrize("threads", THREADS)
def test_damage_found_when_read(tmp_path, text, damage, exception, message, threads):
    path = tmp_path / "d.gz"
    path.write_bytes(damage(plim.compress(text)))
    with plim.open(path, threads=threads) as f:  # opening reads nothing yet
        with pytest.raises(exception, match=message.replace("(", r"\(").replace(")", r"\)")):
            f.read()
    with plim.open(path, "rt", threads=threads) as f, pytest.raises(exception):
        for _ in f:
            pass


# The ways a file is read: whole, in pieces, by lines.
READS = [
    lambda f: f.read(),
    lambda f: b"".join(iter(lambda: f.read(65536), b"")),
    lambda f: b"".join(f),
]


def read_closed(source, threads, read):
    with plim.open(source, threads=threads) as f:
        return read(f)


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_every_damage_read_fails_as_in_one_call(tmp_path, big_gzip, damage):
    # From a path or a file object, whole, in pieces or by lines, on any
    # thread count, a damaged file fails exactly as decompress() on one
    # thread: the same exception and the same text.
    path = tmp_path / "d.gz"
    for member in [good(), big_gzip]:
        bad = damage(member)
        path.write_bytes(bad)
        expect = outcome(lambda: plim.decompress(bad))
        assert isinstance(expect, tuple), expect
        for threads in THREADS:
            for source in [lambda: path, lambda: io.BytesIO(bad)]:
                for read in READS:
                    assert outcome(lambda: read_closed(source(), threads, read)) == expect


@pytest.mark.parametrize("threads", THREADS)
def test_empty_and_padded_files(tmp_path, big, big_gzip, threads):
    path = tmp_path / "e.gz"
    path.write_bytes(b"")
    with plim.open(path, threads=threads) as f:
        assert f.read() == b""
    path.write_bytes(plim.compress(b"a") + b"\0" * 1000 + plim.compress(b"b") + b"\0" * 3)
    with plim.open(path, threads=threads) as f:
        assert f.read() == b"ab"
    # Zeros after a member large enough to share out, then more members.
    path.write_bytes(big_gzip + b"\0" * 70000 + plim.compress(b"b") + big_gzip + b"\0")
    for read in [lambda f: f.read(), lambda f: b"".join(iter(lambda: f.read(65536), b""))]:
        with plim.open(path, threads=threads) as f:
            assert read(f) == big + b"b" + big


def test_one_file_from_two_threads(text):
    # Calls on one GzipFile from two threads wait for each other: no crash,
    # and every write lands whole.
    buf = io.BytesIO()
    f = plim.GzipFile(fileobj=buf, mode="wb", compresslevel=1)
    pieces = [text[i:i + 1000] for i in range(0, 200000, 1000)]

    def writer():
        for p in pieces:
            f.write(p)

    threads = [threading.Thread(target=writer) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    f.close()
    data = plim.decompress(buf.getvalue())
    assert sorted(data[i:i + 1000] for i in range(0, len(data), 1000)) == sorted(pieces * 2)
    reader = plim.GzipFile(fileobj=io.BytesIO(buf.getvalue()))
    got = []

    def read_lines():
        for line in reader:
            got.append(line)

    threads = [threading.Thread(target=read_lines) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Lines read across a refill may be cut differently, as by any
    # buffered reader shared so; the bytes all come, once.
    assert sum(map(len, got)) == len(data)
    reader.close()


@pytest.mark.parametrize("threads", THREADS)
def test_large_file_read_ahead_matches(tmp_path, big, threads):
    # Past a few MiB a worker decodes ahead (on threads, from the start):
    # the bytes, the lines, seeking back and damage found late are as
    # without it.
    packed = plim.compress(big, 1, mtime=9) + plim.compress(b"tail\n", 1, mtime=10)
    path = tmp_path / "big.gz"
    path.write_bytes(packed)
    with plim.open(path, threads=threads) as f:
        assert b"".join(iter(lambda: f.read(100003), b"")) == big + b"tail\n"
        assert f.mtime == 10
        f.seek(5)
        assert f.read(10) == big[5:15]
        assert f.read() == big[15:] + b"tail\n"
    with plim.open(path, threads=threads) as f:
        assert f.read() == big + b"tail\n" and f.mtime == 10
    with plim.open(path, threads=threads) as f:
        assert sum(map(len, f)) == len(big) + 5 and f.mtime is not None
    path.write_bytes(packed[:-20])
    with plim.open(path, threads=threads) as f, pytest.raises(EOFError):
        while f.read(65536):
            pass
    bad = bytearray(packed)
    bad[len(packed) // 2] ^= 0xFF
    path.write_bytes(bytes(bad))
    with plim.open(path, threads=threads) as f, pytest.raises(plim.BadGzipFile):
        while f.read(65536):
            pass
    with pytest.raises(plim.BadGzipFile):
        plim.decompress(bytes(bad), threads=threads)


@pytest.mark.parametrize("threads", THREADS)
def test_every_line_before_a_cut_is_read(tmp_path, big, big_gzip, threads):
    # Cut short where the worker decoding ahead has taken all the input: it
    # still gives all it decoded (every whole line before the cut), then
    # the failure.
    tail = plim.compress(big[:100000], 6)
    path = tmp_path / "cut.gz"
    for cut in [30, 3000, 6000]:
        path.write_bytes((big_gzip + tail)[:-cut])
        decodable = big + plim.Decompressor().decompress(tail[:-cut])
        lines = []
        with plim.open(path, threads=threads) as f, pytest.raises(EOFError):
            for line in f:
                lines.append(line)
        assert b"".join(lines) == decodable[:decodable.rindex(b"\n") + 1]


def read_to_failure(path, threads, piece):
    """The bytes read in pieces before the failure, and the failure."""
    got = []
    with plim.open(path, threads=threads) as f:
        if piece:
            failure = outcome(lambda: [got.append(b) for b in iter(lambda: f.read(piece), b"")])
        else:
            failure = outcome(lambda: [got.append(line) for line in f])
    return b"".join(got), failure


def test_bytes_before_a_failure_are_one_threads(tmp_path, big, big_gzip):
    # On any thread count the same bytes come before the same failure,
    # however the file is read: read in pieces smaller than the buffer, all
    # those before the damage.  (A read() larger than the buffer that meets
    # the failure gives nothing, as io.BufferedReader's does.)
    two = big_gzip + plim.compress(big[:100000], 6)
    place = int(len(big_gzip) * 0.33)
    cases = [two[:place] + b"\xff" * 200 + two[place + 200:],  # no longer decodes
             two[:len(big_gzip) - 8] + b"\0" * 4 + two[len(big_gzip) - 4:],  # the CRC
             two[:-30],  # cut short
             two + b"\0\0xy"]  # something after the members
    path = tmp_path / "d.gz"
    for bad, before in zip(cases, [place * 2, len(big), len(big), len(big) + 100000]):
        path.write_bytes(bad)
        for piece in [65536, 1000003, 0]:
            one = read_to_failure(path, 1, piece)
            assert isinstance(one[1], tuple) and (big + big[:100000]).startswith(one[0]), one[1]
            if piece == 65536:
                assert len(one[0]) >= before - 65536, (len(one[0]), before)
            for threads in THREADS[1:]:
                assert read_to_failure(path, threads, piece) == one, (threads, piece)


def test_closing_stops_the_decoding_threads(tmp_path, big_gzip):
    # The worker and the parallel decoder's threads end with close(), even
    # in the middle of the data, without waiting for the object to go.
    tasks = pathlib.Path("/proc/self/task")
    if not tasks.is_dir():
        pytest.skip("no /proc/self/task")
    path = tmp_path / "big.gz"
    path.write_bytes(big_gzip)
    before = len(list(tasks.iterdir()))
    f = plim.open(path, threads=2)
    f.read(100)
    assert len(list(tasks.iterdir())) > before
    f.close()
    assert len(list(tasks.iterdir())) == before
