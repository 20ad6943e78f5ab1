"""Compressor and Decompressor: data that comes in pieces."""

from . import _plim
from ._oneshot import _COMPRESS_LEVEL_BEST, _check_threads

# The flush modes by name, and the integers of plim.h for the same modes
# (0 asks for nothing).
_FLUSH_MODES = {"partial": 1, "sync": 2, "full": 3, "finish": 4}


def _flush_mode(mode):
    if isinstance(mode, str):
        try:
            return _FLUSH_MODES[mode]
        except KeyError:
            raise ValueError("mode must be \"partial\", \"sync\", \"full\" or \"finish\", "
                             "not %r" % mode) from None
    if isinstance(mode, int) and 0 <= mode <= 4:
        return mode
    raise ValueError("unknown flush mode %r" % (mode,))


class Compressor:
    """A compression stream, for data that comes in pieces.

    Compressor(compresslevel=9, *, format="gzip", threads=1, dictionary=None,
               mtime=0, name=None)

    Give it the data with compress(), which returns what compressed bytes
    are ready (often none), then call flush() once: it returns the rest.
    The bytes are the C++ library's for the same settings, however the data
    is cut: for gzip its header (mtime and name as given, OS byte 11), which
    differs from the header of compress() and GzipFile.

    threads: as compress(): levels 4-9 share the work out once about
    330 KiB have come, with the same bytes for every count.
    dictionary: a preset dictionary (wrapped format only), which the
    decompressor must be given too.
    name (str or bytes) and mtime go into a gzip header.
    """

    def __init__(self, compresslevel=_COMPRESS_LEVEL_BEST, *, format="gzip", threads=1,
                 dictionary=None, mtime=0, name=None):
        _check_threads(threads)
        if isinstance(name, str):
            name = name.encode("latin-1")
        self._engine = _plim._Deflater(compresslevel, format, threads, dictionary,
                                       name or b"", mtime)

    def compress(self, data):
        """Compress data (any bytes-like object); return the compressed bytes
        ready so far, which may be empty."""
        return self._engine.compress(data)

    def flush(self, mode="finish"):
        """Return the compressed bytes still held.

        "finish" (the default) ends the stream: compress() is then an error.
        "sync" makes all data so far decodable, ending on a byte boundary;
        "full" does that and lets decoding restart here; "partial" makes the
        data decodable in fewer bytes.  The integers of plim.h's FLUSH_
        constants (1 partial, 2 sync, 3 full, 4 finish) are accepted too.
        """
        mode = _flush_mode(mode)
        return self._engine.flush(mode) if mode else b""


class Decompressor:
    """A decompression stream, for data that comes in pieces.

    Decompressor(*, format="auto", dictionary=None)

    format: "gzip", "wrapped", "raw", or "auto" (the default) to tell them
    apart from the first two bytes.  The stream is one gzip member or one
    wrapped or raw stream: once it ends, eof is True and the bytes after it
    are in unused_data (for a next gzip member, use a new Decompressor).
    dictionary: the preset dictionary a wrapped stream may ask for.

    Errors as for decompress(); data that ends too soon is no error here:
    eof stays False.
    """

    def __init__(self, *, format="auto", dictionary=None):
        self._engine = _plim._Inflater(format, False, dictionary)

    def decompress(self, data, max_length=-1):
        """Decompress data (any bytes-like object); return what it gives.

        With max_length >= 0, return at most that many bytes: the input not
        used yet is kept, and the next call, with b"" or more data, goes on
        from it (needs_input tells whether it is needed).  After the end of
        the stream, raises EOFError.
        """
        return self._engine.decompress(data, max_length)

    @property
    def eof(self):
        """True once the end of the stream was reached."""
        return self._engine.eof

    @property
    def unused_data(self):
        """The bytes found after the end of the stream."""
        return self._engine.unused_data

    @property
    def needs_input(self):
        """False when decompress() can give more output before new input."""
        return self._engine.needs_input
