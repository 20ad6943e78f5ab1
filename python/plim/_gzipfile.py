"""GzipFile and open(): gzip files read and written as by the standard module."""

import builtins
import errno
import io
import itertools
import os
import threading

from . import _plim
from ._oneshot import _COMPRESS_LEVEL_BEST, _check_threads, _decode_threads, _gzip_header

READ, WRITE = "rb", "wb"

# Compressed bytes asked of the file at a time, and the size of the buffer
# that lines and small reads are served from.
READ_BUFFER_SIZE = 128 * 1024

# The most a gzip trailer may claim per compressed byte.
_EXPANSION_MAX = 1032

# Bytes that a text-mode reader asks of the file at a time.  Each request
# costs a Python call to GzipFile.read1() and the wrapper's work on one
# chunk: at io's default of 8 KiB, an eighth of a text-mode line loop's
# time, which this size saves; larger, tell() grows dearer (it decodes
# again up to one request) for next to nothing more.
_TEXT_READ_SIZE = 32 * 1024


class _GzipReader(io.RawIOBase):
    """The decompressed data of a gzip file, as a raw stream: every member in
    turn, straight into the reader's buffer."""

    def __init__(self, fp, threads):
        self._fp = fp
        self._engine = _plim._Inflater("gzip", True, None, threads)
        self._pos = 0
        self._eof = False
        self._size = -1  # the whole length, once the end was seen

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def close(self):
        # A worker decoding ahead, and the threads of the parallel decoder,
        # stop with the file, not when it is collected.
        if not self.closed:
            self._engine.reset()
        super().close()

    def readinto(self, b):
        if self._eof:
            return 0
        n = self._engine.read_into(b, self._fp.read, 8 * READ_BUFFER_SIZE)
        self._pos += n
        if not n and len(memoryview(b)):
            self._eof = True
            self._size = self._pos
        return n

    def readall(self):
        if self._eof:
            return b""
        data = self._engine.readall(self._fp.read, 8 * READ_BUFFER_SIZE, self._guess(),
                                    self._left())
        self._pos += len(data)
        self._eof = True
        self._size = self._pos
        return data

    def _left(self):
        """How much of the file is left to read, when it tells without
        moving; else 0."""
        try:
            return max(os.fstat(self._fp.fileno()).st_size - self._fp.tell(), 0)
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return 0

    def _guess(self):
        """A first size for the output of readall(): the length the last
        trailer states, when the file tells it without moving."""
        try:
            fd = self._fp.fileno()
            left = os.fstat(fd).st_size - self._fp.tell()
            if left < 18:
                return 0
            stated = int.from_bytes(os.pread(fd, 4, os.fstat(fd).st_size - 4), "little")
            return max(min(stated, _EXPANSION_MAX * left), 2 * left) + 1
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return 0

    def _rewind(self):
        self._fp.seek(0)
        self._engine.reset()
        self._pos = 0
        self._eof = False

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                self._skip(-1)
            offset = self._size + offset
        elif whence != io.SEEK_SET:
            raise ValueError("Invalid value for whence: {}".format(whence))
        if offset < self._pos:
            self._rewind()
        self._skip(offset - self._pos)
        return self._pos

    def _skip(self, count):
        """Reads and drops count bytes, or all that is left when negative."""
        scratch = bytearray(min(READ_BUFFER_SIZE, count) if count >= 0 else READ_BUFFER_SIZE)
        while count != 0:
            view = memoryview(scratch)
            if 0 < count < len(scratch):
                view = view[:count]
            n = self.readinto(view)
            if not n:
                break
            if count > 0:
                count -= n

    def tell(self):
        return self._pos


class GzipFile(io.BufferedIOBase):
    """A gzip file, read or written: the standard module's GzipFile.

    GzipFile(filename=None, mode=None, compresslevel=9, fileobj=None,
             mtime=None, *, threads=1)

    Reads or writes fileobj when given (any object with read, or write),
    else opens filename.  mode: "r", "rb", "a", "ab", "w", "wb", "x" or
    "xb", binary always; by default fileobj's mode, else "rb".  A file
    opened for writing gets one member, whose header holds mtime (the
    current time when None) and the file name (filename without directories
    and ".gz", when Latin-1 can write it); "a" adds a member to the file.

    Reading goes through every member (zero bytes between or after them are
    allowed) and checks each CRC and length.  The data of a file that is no
    gzip file, or is damaged, raises BadGzipFile; of one cut short,
    EOFError; both where the reading comes to them.  seek() works both ways
    when reading (backwards by reading again from the start) and forwards
    only when writing (which writes zeros).

    threads: cores to compress on when writing (0: every core the process
    may use), as compress(): the bytes are the same for every count.  When
    reading, more than 1 decodes on that many, as decompress() does, ahead
    of the reads from the first one on: the bytes and failures of one
    thread, in memory bounded by the count whatever the data expands to
    (decoding waits for the reads).  It takes in about 1.25 MiB of the file
    before it gives the first byte.  close() stops the threads.

    Safe to share between threads: calls on one file wait for each other.
    """

    myfileobj = None
    # A plain attribute, not a property: io.TextIOWrapper asks for it before
    # every line it returns, and a property would cost a Python call each
    # time (a third of a text-mode line loop).  True until the file is open,
    # so that a half-made object is never closed again.
    closed = True

    def __init__(self, filename=None, mode=None, compresslevel=_COMPRESS_LEVEL_BEST,
                 fileobj=None, mtime=None, *, threads=1):
        _check_threads(threads)
        if mode and ("t" in mode or "U" in mode):
            raise ValueError("Invalid mode: {!r}".format(mode))
        if mode and "b" not in mode:
            mode += "b"
        if fileobj is None:
            fileobj = self.myfileobj = builtins.open(filename, mode or "rb")
        try:
            if filename is None:
                filename = getattr(fileobj, "name", "")
                if not isinstance(filename, (str, bytes)):
                    filename = ""
            else:
                filename = os.fspath(filename)
            origmode = mode
            if mode is None:
                mode = getattr(fileobj, "mode", "rb")
            self._lock = threading.Lock()
            if mode.startswith("r"):
                self.mode = READ
                raw = _GzipReader(fileobj, _decode_threads(threads))
                self._buffer = io.BufferedReader(raw, READ_BUFFER_SIZE)
                self.name = filename
            elif mode.startswith(("w", "a", "x")):
                if origmode is None:
                    import warnings
                    warnings.warn(
                        "GzipFile was opened for writing, but this will change in future "
                        "Python releases.  Specify the mode argument for opening it for writing.",
                        FutureWarning, 2)
                self.mode = WRITE
                self.name = filename
                self.offset = 0
                self._deflater = _plim._Deflater(compresslevel, "raw", threads, None, b"", 0)
                self._write_mtime = mtime
            else:
                raise ValueError("Invalid mode: {!r}".format(mode))
            self.fileobj = fileobj
            self.closed = False
            if self.mode == WRITE:
                self._write_gzip_header(compresslevel)
        except BaseException:
            if self.myfileobj is not None:
                self.myfileobj.close()
                self.myfileobj = None
            raise

    def _write_gzip_header(self, compresslevel):
        try:
            # The name field is Latin-1: a name it cannot write is left out.
            fname = os.path.basename(self.name)
            if not isinstance(fname, bytes):
                fname = fname.encode("latin-1")
            if fname.endswith(b".gz"):
                fname = fname[:-3]
        except UnicodeEncodeError:
            fname = b""
        header = _gzip_header(compresslevel, self._write_mtime, fname)
        self._header_mtime = int.from_bytes(header[4:8], "little")
        self.fileobj.write(header)

    @property
    def mtime(self):
        """Reading: the modification time in the latest member header read, as
        an int (None before any).  Writing: the one in the header written."""
        if self.mode == WRITE:
            return self._header_mtime
        return self._buffer.raw._engine.mtime

    def __repr__(self):
        s = repr(self.fileobj)
        return "<gzip " + s[1:-1] + " " + hex(id(self)) + ">"

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    def _check_read(self, what):
        self._check_not_closed()
        if self.mode != READ:
            raise OSError(errno.EBADF, what + "() on write-only GzipFile object")

    def write(self, data):
        """Compress data (any bytes-like object) into the file; return its
        length in bytes."""
        self._check_not_closed()
        if self.mode != WRITE:
            raise OSError(errno.EBADF, "write() on read-only GzipFile object")
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        if length > 0:
            with self._lock:
                if self.fileobj is None:
                    raise ValueError("write() on closed GzipFile object")
                out = self._deflater.compress(data)
                if out:
                    self.fileobj.write(out)
                self.offset += length
        return length

    def read(self, size=-1):
        """Up to size bytes of data (all the rest when size < 0)."""
        self._check_read("read")
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Up to size bytes of data, with at most one read of the file."""
        self._check_read("read1")
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_read("readinto")
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check_read("readinto1")
        return self._buffer.readinto1(b)

    def peek(self, n):
        """Data ahead, without moving: at least one byte before the end."""
        self._check_read("peek")
        return self._buffer.peek(n)

    def readline(self, size=-1):
        self._check_read("readline")
        return self._buffer.readline(size)

    def close(self):
        """Ends the member when writing (trailer included) and closes the
        file that GzipFile opened itself; fileobj is left open."""
        fileobj = self.fileobj
        if fileobj is None:
            return
        try:
            if self.mode == WRITE:
                with self._lock:
                    self.fileobj = None
                    self.closed = True
                    d = self._deflater
                    fileobj.write(d.flush(4) + (d.crc).to_bytes(4, "little") +
                                  (d.size & 0xFFFFFFFF).to_bytes(4, "little"))
            else:
                self.fileobj = None
                self.closed = True
                self._buffer.close()
        finally:
            myfileobj = self.myfileobj
            if myfileobj:
                self.myfileobj = None
                myfileobj.close()

    def flush(self, mode="sync"):
        """Writing: compress and hand on all data so far, so that a reader
        gets it all ("sync", the default, or "full", or "partial", or an
        integer of plim.h's FLUSH_ constants), and flush fileobj."""
        from ._streams import _flush_mode
        self._check_not_closed()
        if self.mode == WRITE:
            mode = _flush_mode(mode)
            with self._lock:
                if mode:
                    self.fileobj.write(self._deflater.flush(mode))
                self.fileobj.flush()

    def fileno(self):
        """The file descriptor of the underlying file."""
        return self.fileobj.fileno()

    def rewind(self):
        """Back to the start of the data, to read it again."""
        if self.mode != READ:
            raise OSError("Can't rewind in write mode")
        self._buffer.seek(0)

    def readable(self):
        return self.mode == READ

    def writable(self):
        return self.mode == WRITE

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if self.mode == WRITE:
            if whence != io.SEEK_SET:
                if whence == io.SEEK_CUR:
                    offset = self.offset + offset
                else:
                    raise ValueError("Seek from end not supported")
            if offset < self.offset:
                raise OSError("Negative seek in write mode")
            count = offset - self.offset
            chunk = b"\0" * 1024
            for _ in range(count // 1024):
                self.write(chunk)
            self.write(b"\0" * (count % 1024))
        elif self.mode == READ:
            self._check_not_closed()
            return self._buffer.seek(offset, whence)
        return self.offset

    def tell(self):
        self._check_not_closed()
        if self.mode == READ:
            return self._buffer.tell()
        return self.offset

    def __iter__(self):
        # Lines come straight from the buffered reader, whose iteration runs
        # in C: a loop over a file's lines pays no Python call per line.
        # The loop may be all that holds the file (for line in open(...)):
        # the iterator holds it too, in an empty tail after the lines, so
        # that it stays open to the last line and closes once let go.
        self._check_read("__iter__")
        return itertools.chain(self._buffer, itertools.islice((self,), 0))

    def __next__(self):
        self._check_read("__next__")
        return next(self._buffer)


def open(filename, mode="rb", compresslevel=_COMPRESS_LEVEL_BEST, encoding=None, errors=None,
         newline=None, *, threads=1):
    """Open a gzip file, in binary or text mode; return a file object.

    filename: a path (str, bytes or os.PathLike), or a file object to read
    or write.  mode: "r", "rb", "w", "wb", "x", "xb", "a" or "ab" for binary
    (the default is "rb"), "rt", "wt", "xt" or "at" for text.  Binary mode
    gives a GzipFile; text mode wraps one in io.TextIOWrapper with encoding,
    errors and newline (which binary mode refuses).

    threads: as GzipFile's.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    gz_mode = mode.replace("t", "")
    if isinstance(filename, (str, bytes, os.PathLike)):
        binary_file = GzipFile(filename, gz_mode, compresslevel, threads=threads)
    elif hasattr(filename, "read") or hasattr(filename, "write"):
        binary_file = GzipFile(None, gz_mode, compresslevel, filename, threads=threads)
    else:
        raise TypeError("filename must be a str or bytes object, or a file")
    if "t" in mode:
        if hasattr(io, "text_encoding"):
            encoding = io.text_encoding(encoding)
        text = io.TextIOWrapper(binary_file, encoding, errors, newline)
        if binary_file.mode == READ and hasattr(text, "_CHUNK_SIZE"):
            text._CHUNK_SIZE = _TEXT_READ_SIZE
        return text
    return binary_file
