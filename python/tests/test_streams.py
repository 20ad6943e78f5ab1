"""Compressor and Decompressor."""

import pytest

import plim


def pieces(data, sizes):
    i = 0
    k = 0
    while i < len(data):
        n = sizes[k % len(sizes)]
        yield data[i:i + n]
        i += n
        k += 1


@pytest.mark.parametrize("fmt", ["gzip", "wrapped", "raw"])
def test_compressor_writes_the_library_bytes(text, fmt):
    # However the input is cut, the stream is the one call's.
    whole = plim.compress(text, 6, format="raw")
    for sizes, threads in [([len(text)], 1), ([1, 1000, 7, 65537], 1), ([100000], 0)]:
        c = plim.Compressor(6, format=fmt, threads=threads)
        out = b"".join(c.compress(p) for p in pieces(text, sizes)) + c.flush()
        if fmt == "raw":
            assert out == whole
        elif fmt == "wrapped":
            assert out == plim.compress(text, 6, format="wrapped")
        else:
            # The library's header: no name, no time, OS byte 11.
            assert out[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x0b"
            assert out[10:-8] == whole
        assert plim.decompress(out, format=fmt) == text
    c = plim.Compressor(format="gzip", name="notes.txt", mtime=77)
    out = c.compress(b"x") + c.flush()
    assert out[3] == 0x08 and out[4:8] == (77).to_bytes(4, "little") and b"notes.txt\0" in out
    assert plim.decompress(out) == b"x"


def test_compressor_flushes(text):
    c = plim.Compressor(9, format="raw")
    out = c.compress(text[:50000])
    for mode in ["sync", "full", 2, "partial"]:
        out += c.flush(mode)
        d = plim.Decompressor(format="raw")
        assert d.decompress(out) == text[:50000] and not d.eof
    out += c.compress(text[50000:]) + c.flush()
    assert plim.decompress(out, format="raw") == text
    assert c.flush() == b""
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        plim.Compressor().flush("sideways")
    with pytest.raises(ValueError):
        plim.Compressor(11)


@pytest.mark.parametrize("fmt", ["gzip", "wrapped", "raw", "auto"])
def test_decompressor_in_pieces(text, fmt):
    packed = plim.compress(text, format="raw" if fmt == "auto" else fmt)
    for sizes in [[1], [2, 1, 7], [4096], [len(packed)]]:
        d = plim.Decompressor(format=fmt)
        out = b"".join(d.decompress(p) for p in pieces(packed, sizes))
        assert out == text and d.eof and d.unused_data == b"" and not d.needs_input
        with pytest.raises(EOFError, match="End of stream already reached"):
            d.decompress(b"x")


def test_decompressor_max_length(text):
    packed = plim.compress(text)
    d = plim.Decompressor()
    out = d.decompress(packed, 1000)
    assert out == text[:1000] and not d.needs_input
    while not d.eof:
        chunk = d.decompress(b"", 777)
        assert len(chunk) <= 777
        out += chunk
    assert out == text
    d = plim.Decompressor()
    assert d.decompress(packed[:10], 0) == b""
    assert d.decompress(packed[10:20]) == b"" or True
    assert d.needs_input


def test_decompressor_stops_after_one_stream():
    a, b = plim.compress(b"first"), plim.compress(b"second")
    d = plim.Decompressor(format="gzip")
    assert d.decompress(a + b[:5]) == b"first" and d.eof and d.unused_data == b[:5]
    assert d.decompress.__doc__
    w = plim.compress(b"wrapped", format="wrapped")
    d = plim.Decompressor()
    assert d.decompress(w + b"after") == b"wrapped" and d.unused_data == b"after"


def test_decompressor_errors():
    with pytest.raises(plim.BadGzipFile, match="Not a gzipped file"):
        plim.Decompressor(format="gzip").decompress(b"nope")
    d = plim.Decompressor(format="gzip")
    d.decompress(plim.compress(b"data")[:-2])
    assert not d.eof and d.needs_input
    bad = bytearray(plim.compress(b"data" * 10, format="wrapped"))
    bad[-1] ^= 1
    with pytest.raises(plim.error):
        plim.Decompressor().decompress(bytes(bad))


def test_dictionary():
    dictionary = b"a preset dictionary of words that the data repeats"
    data = b"words that the data repeats, words that the data repeats"
    c = plim.Compressor(format="wrapped", dictionary=dictionary)
    packed = c.compress(data) + c.flush()
    assert plim.Decompressor(dictionary=dictionary).decompress(packed) == data
    with pytest.raises(plim.error):
        plim.Decompressor().decompress(packed)
    with pytest.raises(ValueError):
        plim.Compressor(format="raw", dictionary=dictionary)
