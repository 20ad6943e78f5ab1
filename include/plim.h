/*
 * plim.h -- the public interface of libplim, a lossless compression library.
 *
 * plim compresses and decompresses memory buffers in the DEFLATE format
 * (RFC 1951), either raw or wrapped in the RFC 1950 stream format (a two-byte
 * header, an optional dictionary identifier and an Adler-32 trailer), and
 * reads and writes gzip files (RFC 1952).  It has no global state the caller
 * can see, starts no threads and takes no locks.
 *
 * Three ways in, from the simplest:
 *
 *   1. One call per buffer: ravo_compress() and ravo_uncompress().
 *   2. Streams: fill a StreamRecord with input and output space, call
 *      deflate() or inflate() until it returns STATUS_STREAM_END, refilling
 *      input and draining output between calls.  Every call resumes exactly
 *      where the last one stopped, so buffers may be as small as one byte.
 *   3. gzip files: gzopen()/gzdopen(), gzread()/gzwrite(), gzclose().
 *
 * Thread safety: every function may be called from any thread.  A stream
 * record, or a file handle, must be used by one thread at a time; separate
 * records are independent.  The checksums are pure functions.
 *
 * Memory: the engines obtain all their memory through the record's
 * alloc_hook/free_hook (the C allocator by default) and give it all back in
 * the end call.  Texts the library hands out (message, plimVersion(),
 * gzerror()) belong to the library and are never freed by the caller.
 *
 * This header is valid C99 and C++.
 */
#ifndef PLIM_H
#define PLIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define PLIM_API __attribute__((visibility("default")))
#else
#define PLIM_API
#endif

#ifdef __cplusplus
#define PLIM_NOEXCEPT noexcept
extern "C" {
#else
#define PLIM_NOEXCEPT
#endif

/* The library's version.  The init functions accept any caller whose
 * version text starts with the same major digit. */
#define VERSION_STRING "1.0.4"

/* ------------------------------------------------------------------------
 * Status codes.  Every stream function returns one; errors are negative.
 * ------------------------------------------------------------------------ */
#define STATUS_OK 0               /* progress was made, or the call succeeded */
#define STATUS_STREAM_END 1       /* the compressed stream is complete */
#define STATUS_NEED_DICTIONARY 2  /* inflate needs a preset dictionary; checksum holds its id */
#define STATUS_FILE_ERROR (-1)    /* standard I/O failed in a gz function */
#define STATUS_STREAM_ERROR (-2)  /* bad argument, no state, or a call the state forbids */
#define STATUS_DATA_ERROR (-3)    /* corrupt input; or deflateEnd on a busy stream */
#define STATUS_MEMORY_ERROR (-4)  /* an allocation hook returned null */
#define STATUS_BUFFER_ERROR (-5)  /* no progress possible; destination too small */
#define STATUS_VERSION_ERROR (-6) /* the caller's version or record size is incompatible */

/* Flush codes, the second argument of deflate(), inflate() and gzflush(). */
#define FLUSH_NONE 0    /* compress as much as input and output allow */
#define FLUSH_PARTIAL 1 /* make all input so far decodable (adds an empty fixed block) */
#define FLUSH_SYNC 2    /* as PARTIAL, and align to a byte: ends in 00 00 FF FF */
#define FLUSH_FULL 3    /* as SYNC, and forget history so decoding can restart here */
#define FLUSH_FINISH 4  /* write the last block and, unless raw, the trailer */

/* Strategies for deflateInit2_() and deflateParams(). */
#define STRATEGY_DEFAULT 0      /* matches and literals as the level decides */
#define STRATEGY_FILTERED 1     /* prefer literals to short matches (filtered data) */
#define STRATEGY_HUFFMAN_ONLY 2 /* literals only, no match search */

/* Data kinds, the compressor's guess in StreamRecord.data_kind. */
#define DATA_BINARY 0
#define DATA_TEXT 1
#define DATA_UNKNOWN 2

/* The only compression method. */
#define METHOD_DEFLATED 8

/* Compression levels are 0 (store only) to 9 (best); 1 is the fastest. */
#define LEVEL_DEFAULT (-1) /* stands for 6 */

/* ------------------------------------------------------------------------
 * The stream record.
 *
 * Owned by the caller (stack, heap, inside a larger record).  Before an init
 * call set alloc_hook, free_hook and hook_context, or leave them null for
 * the C allocator.  Before each deflate()/inflate() call set in_next/in_left
 * to the input available and out_next/out_left to the output space; the
 * library advances them past what it consumed and produced.
 * ------------------------------------------------------------------------ */

/* Returns a block of items * size bytes, or null.  The defaults zero it. */
typedef void* (*AllocHook)(void* context, uint32_t items, uint32_t size);
/* Releases a block that the matching AllocHook returned. */
typedef void (*FreeHook)(void* context, void* address);

typedef struct StreamRecord {
  const unsigned char* in_next; /* next input byte */
  uint32_t in_left;             /* bytes available at in_next */
  uint32_t in_total;            /* input consumed since init or reset */

  unsigned char* out_next; /* where the next output byte goes */
  uint32_t out_left;       /* free space at out_next */
  uint32_t out_total;      /* output produced since init or reset */

  const char* message; /* text of the last failure, or null; static, never freed */
  void* internal;      /* the engine's state: do not touch */

  AllocHook alloc_hook; /* null at init: the C allocator */
  FreeHook free_hook;   /* null at init: the C allocator */
  void* hook_context;   /* passed to both hooks; cleared when alloc_hook was null */

  int32_t data_kind; /* compressor's guess: DATA_BINARY, DATA_TEXT or DATA_UNKNOWN */
  uint32_t checksum; /* Adler-32 of the data so far, or a dictionary identifier */
  uint32_t reserved; /* not used */
} StreamRecord;

/* The record's size on this platform (88 bytes on x86-64).  The init
 * functions refuse a caller compiled against a different layout. */
#define STREAM_RECORD_SIZE ((int)sizeof(StreamRecord))

/* The opaque handle of an open gzip file. */
typedef struct CompressedFile CompressedFile;

/* ------------------------------------------------------------------------
 * Version and checksums
 * ------------------------------------------------------------------------ */

/* Returns VERSION_STRING ("1.0.4"), the same pointer on every call. */
PLIM_API const char* plimVersion(void) PLIM_NOEXCEPT;

/* Adler-32 (RFC 1950) of length bytes, continuing from a running value.
 * Start with adler32(0, NULL, 0), which returns 1, and pass each result back
 * in: the checksum of pieces equals the checksum of their concatenation. */
PLIM_API uint32_t adler32(uint32_t adler, const unsigned char* bytes,
                          uint32_t length) PLIM_NOEXCEPT;

/* CRC-32 (RFC 1952, ISO 3309), used the same way; crc32(0, NULL, 0) is 0. */
PLIM_API uint32_t crc32(uint32_t crc, const unsigned char* bytes, uint32_t length) PLIM_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Streaming compression
 *
 * Init, then call deflate() with FLUSH_NONE while input keeps coming, then
 * with FLUSH_FINISH until it returns STATUS_STREAM_END, then deflateEnd().
 * ------------------------------------------------------------------------ */

/* deflateInit2_ with method METHOD_DEFLATED, window bits 15, memory level 8
 * and STRATEGY_DEFAULT.  Pass VERSION_STRING and STREAM_RECORD_SIZE, or use
 * the deflateInit() macro below. */
PLIM_API int deflateInit_(StreamRecord* stream, int level, const char* version,
                          int record_size) PLIM_NOEXCEPT;

/* Creates a compressor.  level: 0..9 or LEVEL_DEFAULT.  method:
 * METHOD_DEFLATED.  window_bits: 8..15 for an RFC 1950 stream with a window
 * of 2^window_bits bytes, or -8..-15 for raw DEFLATE data; no distance ever
 * exceeds that window (with 8, matches reach at most 250 bytes back).
 * memory_level: 1..9, more memory for a little more speed and ratio (8 is
 * the usual).  strategy: STRATEGY_*.
 *
 * All the memory the stream will use is obtained here, through the hooks:
 * about 2^(window_bits+2) + 2^(memory_level+8) + 7 * 2^(memory_level+6)
 * bytes plus a 6 KB state, none of it afterwards.  The hooks need not
 * return zeroed memory.  Returns STATUS_OK, STATUS_STREAM_ERROR for a bad
 * parameter, STATUS_MEMORY_ERROR (nothing is kept; the record may be
 * initialised again), or STATUS_VERSION_ERROR. */
PLIM_API int deflateInit2_(StreamRecord* stream, int level, int method, int window_bits,
                           int memory_level, int strategy, const char* version,
                           int record_size) PLIM_NOEXCEPT;

/* Compresses from in_next to out_next as far as both allow.  flush is one of
 * FLUSH_*.  Output that does not fit waits inside the stream: when a call
 * returns with out_left 0, call again (with the same flush code) to collect
 * the rest; a call that returns with output space left has nothing more.
 * Once a flush's output is all out, repeating it without new input writes
 * nothing.  Returns STATUS_OK after progress, STATUS_STREAM_END once
 * FLUSH_FINISH has written everything, STATUS_BUFFER_ERROR when no progress
 * was possible (call again with more output space or input), or
 * STATUS_STREAM_ERROR for a bad argument or call order (after the last
 * block has begun only FLUSH_FINISH is allowed). */
PLIM_API int deflate(StreamRecord* stream, int flush) PLIM_NOEXCEPT;

/* Returns a compressor to its state right after init, keeping its memory. */
PLIM_API int deflateReset(StreamRecord* stream) PLIM_NOEXCEPT;

/* Changes level and strategy in mid-stream.  When the new level uses
 * another kind of matching (levels 0, 1-3 and 4-9 each have their own),
 * input given so far is first compressed with the old settings and flushed
 * as by FLUSH_PARTIAL, into out_next.  If the output space runs out before
 * that flush is complete, nothing changes and the result is
 * STATUS_BUFFER_ERROR: drain the output and call again.  Otherwise returns
 * the flush's status (STATUS_OK, or STATUS_BUFFER_ERROR when there was
 * nothing to flush), or STATUS_STREAM_ERROR for a bad level or strategy. */
PLIM_API int deflateParams(StreamRecord* stream, int level, int strategy) PLIM_NOEXCEPT;

/* Primes the compressor with a preset dictionary; only between init (or
 * reset) and the first deflate() call, and not in raw mode.  Only the last
 * 2^window_bits - 262 bytes are used, and dictionaries under 3 bytes are
 * not used at all (the stream then carries none).  Afterwards checksum
 * holds the dictionary's identifier, the Adler-32 of all dictionary bytes
 * given so far; a second call replaces the window's contents.  Returns
 * STATUS_OK or STATUS_STREAM_ERROR. */
PLIM_API int deflateSetDictionary(StreamRecord* stream, const unsigned char* dictionary,
                                  uint32_t length) PLIM_NOEXCEPT;

/* Releases the compressor.  Returns STATUS_OK, or STATUS_DATA_ERROR when
 * the stream was ended before it was finished (the memory is freed anyway). */
PLIM_API int deflateEnd(StreamRecord* stream) PLIM_NOEXCEPT;

/* Makes destination an independent copy of the compressor in source, with
 * its own memory obtained through source's hooks.  Both can then go on, and
 * give identical output for identical input; each must be ended.  Returns
 * STATUS_OK, STATUS_MEMORY_ERROR (destination's internal is then null and
 * nothing is kept), or STATUS_STREAM_ERROR for a null record or a source
 * without a compressor. */
PLIM_API int deflateCopy(StreamRecord* destination, const StreamRecord* source) PLIM_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Streaming decompression
 *
 * Init, then call inflate() until it returns STATUS_STREAM_END (or an
 * error), refilling input and draining output between calls, then
 * inflateEnd().  Input and output may come in pieces of any size, down to
 * one byte: the bytes delivered, the statuses of the end and of errors, and
 * checksum come out the same.  A decompressor uses the record's hooks for
 * its state and window at init (about 2^window_bits bytes plus a few
 * hundred) and, while decoding, for each Huffman-coded block (its code
 * decoder and, for a dynamic block, its tables); it never relies on the
 * hooks returning zeroed memory.
 * ------------------------------------------------------------------------ */

/* inflateInit2_ with window bits 15.  Or use the inflateInit() macro. */
PLIM_API int inflateInit_(StreamRecord* stream, const char* version, int record_size) PLIM_NOEXCEPT;

/* Creates a decompressor.  window_bits: 8..15 for RFC 1950 streams whose
 * window is at most 2^window_bits bytes (a header announcing a larger one is
 * refused), or -8..-15 for raw DEFLATE data with no header or trailer (as in
 * gzip and zip files).  Returns STATUS_OK; STATUS_STREAM_ERROR for other
 * window bits (nothing is left allocated, internal is null);
 * STATUS_MEMORY_ERROR; STATUS_VERSION_ERROR.  Sets message to null and
 * replaces null hooks with the C allocator (a null alloc_hook also clears
 * hook_context).  For a wrapped stream checksum becomes 1. */
PLIM_API int inflateInit2_(StreamRecord* stream, int window_bits, const char* version,
                           int record_size) PLIM_NOEXCEPT;

/* Decompresses from in_next to out_next as far as both allow, advancing
 * them and the totals.  flush is ignored except that negative values are
 * refused.  in_next must not be null, even with in_left 0; out_next may be
 * null only with out_left 0.  Returns:
 *   STATUS_OK              progress was made (input taken or output given);
 *                          call again with more input or output space.
 *   STATUS_STREAM_END      the stream is complete: every byte delivered and,
 *                          for RFC 1950, the Adler-32 trailer checked (then
 *                          checksum is 1).  For raw data, in_next then points
 *                          just past the last block (what follows stays in
 *                          the input).  Every later call returns it again.
 *   STATUS_NEED_DICTIONARY the header asks for a preset dictionary whose
 *                          Adler-32 is now in checksum; exactly the 6 header
 *                          bytes are consumed.  Call inflateSetDictionary.
 *   STATUS_DATA_ERROR      corrupt data; message names the fault ("invalid
 *                          block type", "incorrect data check", "invalid
 *                          distance too far back", ...).  It comes once
 *                          every byte decoded before the damage has been
 *                          delivered (calls return STATUS_OK while they go
 *                          out), whatever the output sizes.  Every later
 *                          call returns it again, until inflateReset or
 *                          inflateSync.
 *   STATUS_BUFFER_ERROR    no progress was possible (no input, or no output
 *                          space with output waiting); not fatal.  A
 *                          truncated stream ends up here, never at
 *                          STATUS_STREAM_END.
 *   STATUS_MEMORY_ERROR    an allocation hook failed; end the stream.  (If
 *                          nothing of the data had been consumed, a later
 *                          call may go on; otherwise later calls return
 *                          STATUS_DATA_ERROR.)
 *   STATUS_STREAM_ERROR    a bad argument or record, or inflate called while
 *                          a dictionary is awaited (message "need
 *                          dictionary"; the stream has then failed).
 * While data is decoded, checksum holds the Adler-32 of the bytes delivered
 * so far (wrapped streams; raw streams never touch it). */
PLIM_API int inflate(StreamRecord* stream, int flush) PLIM_NOEXCEPT;

/* Returns a decompressor to its state right after init, keeping its memory:
 * totals 0, message null, checksum 1 (wrapped).  Any stream state, also a
 * failed one.  STATUS_OK, or STATUS_STREAM_ERROR without state. */
PLIM_API int inflateReset(StreamRecord* stream) PLIM_NOEXCEPT;

/* Releases the decompressor and sets internal to null.  STATUS_OK, or
 * STATUS_STREAM_ERROR for a record without state (or without free_hook). */
PLIM_API int inflateEnd(StreamRecord* stream) PLIM_NOEXCEPT;

/* Supplies the dictionary that inflate() asked for with
 * STATUS_NEED_DICTIONARY, then call inflate() again.  Returns STATUS_OK;
 * STATUS_DATA_ERROR when its Adler-32 is not the identifier in checksum
 * (the stream still waits: another dictionary may be tried);
 * STATUS_STREAM_ERROR when no dictionary is awaited, or for a null
 * dictionary with a nonzero length.  Of a dictionary as long as the window
 * or longer only the last 2^window_bits - 1 bytes are used.  The dictionary
 * is history for matches only: it is never delivered nor part of the
 * trailer's checksum. */
PLIM_API int inflateSetDictionary(StreamRecord* stream, const unsigned char* dictionary,
                                  uint32_t length) PLIM_NOEXCEPT;

/* Skips input up to and including the next full-flush point, the bytes
 * 00 00 FF FF that deflate's FLUSH_FULL writes, and restarts decoding
 * there: typically after STATUS_DATA_ERROR, to recover what follows the
 * damage.  A marker split over calls is found.  Returns STATUS_OK when
 * found (the totals are kept; decoding goes on with the next block, with no
 * history before the marker, and the check value restarts, so a wrapped
 * stream then ends with "incorrect data check"); STATUS_DATA_ERROR when the
 * input ran out first (all of it consumed: call again with more) or when
 * the stream failed in its header or trailer, which cannot be skipped;
 * STATUS_BUFFER_ERROR with no input; STATUS_STREAM_ERROR without state. */
PLIM_API int inflateSync(StreamRecord* stream) PLIM_NOEXCEPT;

/* ------------------------------------------------------------------------
 * One-shot buffers (RFC 1950 streams, level 6)
 * ------------------------------------------------------------------------ */

/* Compresses source into destination.  *destination_length: in, the
 * capacity; out, the bytes written (only on success).  Returns STATUS_OK,
 * STATUS_BUFFER_ERROR when the destination is too small, or
 * STATUS_MEMORY_ERROR. */
PLIM_API int ravo_compress(unsigned char* destination, uint32_t* destination_length,
                           const unsigned char* source, uint32_t source_length) PLIM_NOEXCEPT;

/* Decompresses one complete stream from source into destination, with
 * *destination_length as for ravo_compress.  STATUS_DATA_ERROR for corrupt
 * or incomplete input. */
PLIM_API int ravo_uncompress(unsigned char* destination, uint32_t* destination_length,
                             const unsigned char* source, uint32_t source_length) PLIM_NOEXCEPT;

/* ------------------------------------------------------------------------
 * gzip files
 * ------------------------------------------------------------------------ */

/* Opens a gzip file by path.  mode: "r" or "w", optionally a level digit
 * ("w9"), other characters are passed to the C library's fopen ("rb").
 * Reading passes through data that is not gzip unchanged.  Returns null on
 * failure. */
PLIM_API CompressedFile* gzopen(const char* path, const char* mode) PLIM_NOEXCEPT;

/* As gzopen, on an open file descriptor; gzclose closes it. */
PLIM_API CompressedFile* gzdopen(int descriptor, const char* mode) PLIM_NOEXCEPT;

/* Reads up to length uncompressed bytes.  Returns the count placed in
 * buffer, 0 at the end of the data, -1 for a data, file or memory error
 * (see gzerror), or STATUS_STREAM_ERROR for a handle not open for reading.
 * A call that delivers bytes and then meets an error returns those bytes;
 * the next call, and every one after it, returns -1.  0 never stands for an
 * error. */
PLIM_API int gzread(CompressedFile* file, void* buffer, uint32_t length) PLIM_NOEXCEPT;

/* Compresses length bytes into the file.  Returns the count taken, or an
 * error status when an error left it taking nothing.  Once stdio failed
 * to take compressed bytes, every later gzwrite and gzflush returns
 * STATUS_FILE_ERROR and gzclose reports it: the file has lost data. */
PLIM_API int gzwrite(CompressedFile* file, const void* bytes, uint32_t length) PLIM_NOEXCEPT;

/* Writes out everything compressed so far, with the given FLUSH_* code. */
PLIM_API int gzflush(CompressedFile* file, int flush) PLIM_NOEXCEPT;

/* Finishes a written file with its trailer, closes the file and releases
 * the handle, which is gone afterwards even on error. */
PLIM_API int gzclose(CompressedFile* file) PLIM_NOEXCEPT;

/* Describes the handle's last failure as "<name>: <message>", and stores
 * its status in *status.  The text belongs to the handle. */
PLIM_API const char* gzerror(CompressedFile* file, int* status) PLIM_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Conveniences that pass the version gate's arguments.
 * ------------------------------------------------------------------------ */
#define deflateInit(stream, level) \
  deflateInit_((stream), (level), VERSION_STRING, STREAM_RECORD_SIZE)
#define deflateInit2(stream, level, method, window_bits, memory_level, strategy)        \
  deflateInit2_((stream), (level), (method), (window_bits), (memory_level), (strategy), \
                VERSION_STRING, STREAM_RECORD_SIZE)
#define inflateInit(stream) inflateInit_((stream), VERSION_STRING, STREAM_RECORD_SIZE)
#define inflateInit2(stream, window_bits) \
  inflateInit2_((stream), (window_bits), VERSION_STRING, STREAM_RECORD_SIZE)

#ifdef __cplusplus
}
#endif

#endif /* PLIM_H */
