"""compress() and decompress(): a whole buffer in one call."""

import os
import struct
import time

from . import _plim

_COMPRESS_LEVEL_FAST = 1
_COMPRESS_LEVEL_TRADEOFF = 6
_COMPRESS_LEVEL_BEST = 9

FNAME = 0x08


def _extra_flags(compresslevel):
    """The header's XFL byte, as the standard module writes it."""
    if compresslevel == _COMPRESS_LEVEL_BEST:
        return 2
    if compresslevel == _COMPRESS_LEVEL_FAST:
        return 4
    return 0


def _gzip_header(compresslevel, mtime, name=b""):
    """A gzip member header as the standard module writes it: no extra field,
    the name when there is one, the OS byte 255 ("unknown")."""
    if mtime is None:
        mtime = time.time()
    header = struct.pack("<BBBBLBB", 0x1F, 0x8B, 8, FNAME if name else 0, int(mtime),
                         _extra_flags(compresslevel), 255)
    if name:
        header += name + b"\0"
    return header


def _check_threads(threads):
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError("threads must be an int, not %s" % type(threads).__name__)
    if threads < 0:
        raise ValueError("threads must not be negative")
    return threads


# The most threads a decoding starts, as the library caps them.
_THREADS_MAX = 256


def _decode_threads(threads):
    """The threads to decode on: 0 is every core the process may use."""
    _check_threads(threads)
    if threads == 0:
        try:
            threads = len(os.sched_getaffinity(0))
        except AttributeError:
            threads = os.cpu_count() or 1
    return min(threads, _THREADS_MAX)


def compress(data, compresslevel=_COMPRESS_LEVEL_BEST, *, mtime=None, threads=1, format="gzip"):
    """Compress data (any bytes-like object) in one call; return bytes.

    compresslevel is 0 (stored) to 9 (smallest, the default).  For gzip,
    mtime is stored in the header (seconds since 1970, the current time when
    None), and the header is the standard module's (no name, OS byte 255).

    threads: how many cores to compress on, 0 for every core the process may
    use.  Levels 4-9 share large inputs out over them; the bytes are the same
    for every count.

    format: "gzip" (RFC 1952, the default), "wrapped" (RFC 1950) or "raw"
    (RFC 1951).  The DEFLATE data is the C++ library's, byte for byte.
    """
    _check_threads(threads)
    if format == "gzip":
        return _plim.compress(data, compresslevel, format, threads,
                              _gzip_header(compresslevel, mtime))
    if mtime is not None:
        raise ValueError("mtime is stored by the gzip format only")
    return _plim.compress(data, compresslevel, format, threads, None)


def decompress(data, *, format="gzip", limit=None, threads=1):
    """Decompress data (any bytes-like object) in one call; return bytes.

    gzip data may hold several members, which come out one after the other,
    with zero bytes between or after them, as the standard module allows.

    format: "gzip" (the default), "wrapped", "raw", or "auto" to tell the
    three apart from the first two bytes.

    limit: the most bytes the output may have.  Data that would expand past
    it raises plim.error before the excess is made, so that a small input
    cannot exhaust memory.

    threads: how many threads to decode on, 0 for every core the process
    may use.  The output and the failures are those of one thread.  The
    DEFLATE data of each large gzip member (or the whole raw or wrapped
    stream) is shared out by the library's parallel decoder, which takes
    about 11 MiB per thread and 35 MiB besides; inputs under 1 MiB, and gzip
    members after a small one, are decoded on the calling thread.

    Raises BadGzipFile for data that is not gzip or whose header, CRC or
    length is bad, plim.error for damaged data of the other formats,
    EOFError for data that ends inside a stream.
    """
    threads = _decode_threads(threads)
    if limit is not None and not isinstance(limit, int):
        raise TypeError("limit must be an int or None")
    return _plim.decompress(data, format, limit, threads)
