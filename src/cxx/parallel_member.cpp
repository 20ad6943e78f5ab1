// The parallel compressor's format wrapper (see parallel_member.h).
#include "cxx/parallel_member.h"

#include <algorithm>

#include "checksum/checksum.h"
#include "common/gzip_member.h"
#include "common/hook_memory.h"
#include "common/outcome.h"
#include "compress/wrapped_header.h"
#include "parallel/parallel_store.h"
#include "parallel/worker_pool.h"
#include "plim.h"

namespace plim {

// Frames raw compressed data with the chosen format's header and trailer, by two routes. The
// one-call route, storedMember, lays out a level 0 stream in a buffer of storedMemberSize bytes;
// the two share the same size helpers, so their offsets agree. The streaming route keeps its state
// in a ParallelMember: memberOpen creates the engine and sends the header, memberWrite updates
// checksum and length before passing input on, memberFinish drains the engine and then sends the
// trailer, and memberClose destroys the engine. Thread counts are settled here too, against a
// pool's size or the core count.
unsigned poolThreads(unsigned threads, const worker_pool* pool) noexcept {
  if (pool != nullptr) return threads == 0 ? pool->size() : std::min(threads, pool->size());
  return std::min(threads == 0 ? processCores() : threads, THREADS_MAX);
}

unsigned requestedThreads(const compress_options& o) noexcept {
  return poolThreads(o.threads, o.pool);
}

unsigned parallelWorkers(const compress_options& o) noexcept {
  // The default is resolved before the comparison, so it counts as level 6 and gets the threads
  // asked for, whatever number the constant has.
  const int level = o.level == LEVEL_DEFAULT ? 6 : o.level;
  return level < 4 ? 1 : requestedThreads(o);
}

namespace {

// Must equal what storedMember writes before the blocks: for the wrapped format a 2-byte word,
// plus 4 bytes of dictionary checksum when the dictionary has at least three bytes. Raw data has
// no header.
std::size_t headerSize(const compress_options& o) {
  if (o.format == format::gzip) return gzipHeaderSize(o);
  if (o.format == format::wrapped) return o.dictionary.size() >= 3 ? 6 : 2;
  return 0;
}

std::size_t trailerSize(const compress_options& o) {
  return o.format == format::gzip ? GZIP_TRAILER_SIZE : o.format == format::wrapped ? 4 : 0;
}

// Sizing and writing both take their settings from here; if they differed, the trailer would land
// in the wrong place.
StoredSettings storedSettings(const compress_options& o) {
  return {o.window_bits, o.memory_level, o.dictionary.size()};
}

// Most significant byte first on any machine: 0x11223344 becomes 11 22 33 44.
void bigEndian32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

// For the wrapped format without a dictionary this is 2 + 4 = 6 bytes more than the stored blocks
// alone.
std::uint64_t storedMemberSize(const compress_options& o, std::size_t input_size) noexcept {
  return headerSize(o) + storedSize(storedSettings(o), input_size) + trailerSize(o);
}

// Checks no bounds and reports no failure: out must have room for storedMemberSize bytes of the
// same options and input size.
void storedMember(const compress_options& o, std::span<const std::byte> input, unsigned char* out,
                  unsigned threads) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t header = headerSize(o);
  if (o.format == format::gzip) {
    gzipHeaderWrite(out, o);
  } else if (o.format == format::wrapped) {
    // The same threshold as in headerSize. With another one here, the blocks would overwrite the
    // dictionary's checksum or leave a gap before them.
    const bool dictionary = o.dictionary.size() >= 3;
    const unsigned word = wrappedHeaderWord(0, static_cast<unsigned>(o.window_bits), dictionary);
    out[0] = static_cast<unsigned char>(word >> 8);
    out[1] = static_cast<unsigned char>(word);
    if (dictionary) {
      bigEndian32(out + 2,
                  adler32Update(1, reinterpret_cast<const unsigned char*>(o.dictionary.data()),
                                o.dictionary.size()));
    }
  }
  const StoredSettings settings = storedSettings(o);
  storedWrite(settings, bytes, input.size(), out + header, threads,
              detail::pool_access::core(o.pool));
  // The trailer's place is computed, not taken from storedWrite, so it relies on the blocks
  // filling exactly storedSize bytes.
  unsigned char* trailer = out + header + storedSize(settings, input.size());
  if (o.format == format::gzip) {
    // The length field holds the size modulo 2^32: an input of 5 GiB is recorded as 1 GiB.
    gzipTrailerWrite(trailer, crc32Update(0, bytes, input.size()),
                     static_cast<std::uint32_t>(input.size()));
  } else if (o.format == format::wrapped) {
    bigEndian32(trailer, adler32Update(1, bytes, input.size()));
  }
}

namespace {

// Before the data the bytes wait with the engine's first output: a
// destination that fails then fails on a write, as with the engine's own
// header.
void put(const ParallelMember& m, const unsigned char* bytes, std::size_t size) {
  // Size alone would not do: after empty input it is still 0 when the trailer comes, and finished
  // then sends the trailer straight to the sink instead of to an engine that has already ended.
  if (m.size == 0 && !m.finished) {
    parallelPrefix(*m.engine, bytes, size);
  } else {
    m.out.write(m.out.context, bytes, size);
  }
}

void putBigEndian32(const ParallelMember& m, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  put(m, b, 4);
}

}  // namespace

// If anything throws after parallelCreate, the engine stays in m.engine, and the caller still has
// to release it with memberClose.
void memberOpen(ParallelMember& m, const compress_options& o, unsigned workers, ParallelSink out) {
  m.out = out;
  m.container = o.format;
  // Must be 0 before the header is sent, since put chooses its route by it.
  m.size = 0;
  ParallelSettings settings;
  settings.level = o.level == LEVEL_DEFAULT ? 6 : o.level;
  settings.strategy = static_cast<int>(o.strategy);
  settings.window_bits = o.window_bits;
  settings.memory_level = o.memory_level;
  settings.dictionary = reinterpret_cast<const unsigned char*>(o.dictionary.data());
  settings.dictionary_size = o.dictionary.size();
  settings.memory = o.hooks;
  settings.threads = workers;
  settings.pool = detail::pool_access::core(o.pool);
  m.engine = parallelCreate(settings, out);
  if (o.format == format::gzip) {
    unsigned char header[GZIP_HEADER_FIXED];
    const std::size_t size = gzipHeaderSize(o);
    // A header without optional fields fits the array on the stack; a longer one needs a block
    // from the hooks, which is released whether or not put throws.
    if (size == GZIP_HEADER_FIXED) {
      gzipHeaderWrite(header, o);
      put(m, header, GZIP_HEADER_FIXED);
    } else {
      unsigned char* full = static_cast<unsigned char*>(hookAllocate(o.hooks, size));
      if (full == nullptr) outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
      gzipHeaderWrite(full, o);
      try {
        put(m, full, size);
      } catch (...) {
        hookRelease(o.hooks, full);
        throw;
      }
      hookRelease(o.hooks, full);
    }
    m.check = 0;
  } else if (o.format == format::wrapped) {
    // The engine keeps a dictionary only from three bytes on, and only then
    // does the header announce it.
    const bool dictionary = o.dictionary.size() >= 3;
    const unsigned word =
        wrappedHeaderWord(settings.level, static_cast<unsigned>(o.window_bits), dictionary);
    const unsigned char header[2] = {static_cast<unsigned char>(word >> 8),
                                     static_cast<unsigned char>(word)};
    put(m, header, 2);
    if (dictionary) putBigEndian32(m, adler32Update(1, settings.dictionary, o.dictionary.size()));
    // Adler-32 starts from 1, CRC-32 from 0. The dictionary's checksum sent above is a separate
    // value and does not enter this one.
    m.check = 1;
  }
}

void memberWrite(ParallelMember& m, std::span<const std::byte> input, bool whole) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  if (m.container == format::gzip) {
    m.check = crc32Update(m.check, bytes, input.size());
  } else if (m.container == format::wrapped) {
    m.check = adler32Update(m.check, bytes, input.size());
  }
  // From the first non-empty write on, put no longer hands bytes to the engine as a prefix.
  m.size += input.size();
  if (whole) {
    parallelWriteWhole(*m.engine, bytes, input.size());
  } else {
    parallelWrite(*m.engine, bytes, input.size());
  }
}

void memberFlush(ParallelMember& m, flush mode) {
  parallelFlush(*m.engine, static_cast<int>(mode));
}

void memberPoll(ParallelMember& m) {
  parallelPoll(*m.engine);
}

void memberFinish(ParallelMember& m) {
  parallelFinish(*m.engine);
  // Set only after parallelFinish has returned, so the trailer follows the last compressed byte,
  // and before the trailer, so that put writes it directly.
  m.finished = true;
  if (m.container == format::gzip) {
    unsigned char trailer[GZIP_TRAILER_SIZE];
    gzipTrailerWrite(trailer, m.check, static_cast<std::uint32_t>(m.size));
    put(m, trailer, GZIP_TRAILER_SIZE);
  } else if (m.container == format::wrapped) {
    putBigEndian32(m, m.check);
  }
}

// Rethrows the exception to sort it by type, so failure must not be null. Only the error code is
// carried over: the exception's own text dies with it, hence the static ones.
Outcome memberFailure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const error& x) {
    switch (static_cast<errc>(x.code().value())) {
      case errc::memory_error:
        return outcomeOf(errc::memory_error, TEXT_MEMORY);
      case errc::buffer_error:
        return outcomeOf(errc::buffer_error, TEXT_NO_ROOM);
      case errc::file_error:
        return outcomeOf(errc::file_error, TEXT_WRITE);
      case errc::cancelled:
        return outcomeOf(errc::cancelled, TEXT_CANCELLED);
      default:
        return outcomeOf(errc::stream_error, "cannot compress on threads");
    }
  } catch (const std::bad_alloc&) {
    // A failed operator new is reported just like a failed hook allocation.
    return outcomeOf(errc::memory_error, TEXT_MEMORY);
  } catch (...) {
    return outcomeOf(errc::stream_error, "cannot compress on threads");
  }
}

void memberClose(ParallelMember& m) noexcept {
  parallelDestroy(m.engine);
  m.engine = nullptr;
}

}  // namespace plim
