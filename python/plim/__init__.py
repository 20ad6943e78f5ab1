"""Compression at plim's speed, with the standard gzip module's calls.

plim reads and writes DEFLATE data in its three formats: gzip (RFC 1952,
the files), wrapped (RFC 1950) and raw (RFC 1951).  Its calls are those of
the standard gzip module, with the same signatures, defaults, behaviour and
messages, so that existing code runs unchanged after

    import plim as gzip

    with gzip.open("notes.txt.gz", "rt", encoding="utf-8") as f:
        for line in f:
            ...

    packed = gzip.compress(data)
    assert gzip.decompress(packed) == data

The calls of the standard module:

    open(filename, mode="rb", compresslevel=9, encoding=None, errors=None,
         newline=None)
        a GzipFile, or an io.TextIOWrapper over one in text mode ("rt",
        "wt", "at", "xt").
    GzipFile(filename=None, mode=None, compresslevel=9, fileobj=None,
             mtime=None)
        a binary file object (io.BufferedIOBase) over a file or a file
        object, pipes included: read, read1, readinto, readline(s), peek,
        iteration, seek, tell, write, flush, close; name, mode, mtime,
        fileobj.
    compress(data, compresslevel=9, *, mtime=None)
    decompress(data)
        every member of the data, one after the other.
    BadGzipFile
        an OSError: not a gzip file, a bad header, CRC or length.
        EOFError: data that ends inside a member.

plim's own additions, keyword-only:

    threads=N on open(), GzipFile(), compress() and decompress(): compress
        (levels 4-9) or decode on N threads (0: every core the process may
        use).  The bytes are the same for every N, and so are decoding's
        failures: their kind, their text and the bytes before them.
    format="gzip" | "wrapped" | "raw" on compress() and decompress() (and
        "auto" on decompress(), which tells the formats apart).
    limit=N on decompress(): more than N bytes of output is plim.error,
        raised before the excess is made (a decompression bomb stays small).
    crc32(data, value=0), adler32(data, value=1): the running checksums.
    Compressor and Decompressor: streams for data that comes in pieces.
    error: damaged data of any format (BadGzipFile is a kind of it).

Every call takes any bytes-like object (bytes, bytearray, memoryview,
array, mmap...) without copying it, and works without the interpreter lock:
other Python threads run meanwhile, and several threads compress or
decompress at once on as many cores.  The DEFLATE data written is the C++
library's byte for byte, for the same level, at every thread count.

gzip headers: compress() and GzipFile write the standard module's header
(the time, the file name when writing a named file, OS byte 255, XFL 2 at
level 9 and 4 at level 1); Compressor writes the C++ library's.  Reading
skips a header's optional fields, as the standard module does.
"""

from ._gzipfile import READ, READ_BUFFER_SIZE, WRITE, GzipFile, open
from ._oneshot import compress, decompress
from ._plim import BadGzipFile, adler32, crc32, error, library_version
from ._streams import Compressor, Decompressor

__version__ = library_version

__all__ = [
    "BadGzipFile", "Compressor", "Decompressor", "GzipFile", "adler32", "compress", "crc32",
    "decompress", "error", "open",
]

for _name in __all__:
    try:
        globals()[_name].__module__ = __name__
    except (AttributeError, TypeError):
        pass
del _name
