// The decompressing stream buffer and its std::istream.
//
// The input buffer holds compressed bytes read from the source; the get
// area is the output buffer, refilled by the decompressor whenever it runs
// empty.  Reads of more than a few hundred bytes are decompressed straight
// into the caller's bytes.
//
// The end of the data is clean only when the source has ended exactly
// after a complete stream: the source ending inside one is "unexpected end
// of data", and for raw and wrapped data bytes after the end are "trailing
// data after the end of the stream" (for gzip the decompressor itself
// holds them to be another member).  Every failure is thrown, kept, and
// thrown again by every later read, as for the compressing buffer; the
// std::istream functions catch it and set badbit.  A read that fails
// delivers nothing, not the part before the failure: std::istream::read
// would count a short read as the end of the data.
//
// Putting back.  While the get area holds the bytes before gptr(), the
// standard functions step back over them themselves.  The last byte given
// before the get area began (the end of the previous area, or of a read
// straight into the caller's bytes) is kept aside, so that it too can be
// put back: pbackfail() then makes a one-byte get area of it, keeping
// where the main area stood, and underflow() goes back there once that
// byte is read again.
#include <algorithm>
#include <cstring>
#include <exception>

#include "cxx/hook_memory.h"
#include "cxx/outcome.h"
#include "cxx/parallel_member.h"
#include "cxx/stream_plumbing.h"
#include "parallel/parallel_inflate.h"

namespace plim {

struct detail::decompress_streambuf_core {
  explicit decompress_streambuf_core(decompressor&& d) noexcept : engine(std::move(d)) {}
  ~decompress_streambuf_core() {
    inflateDestroy(parallel);
    hookRelease(io.hooks, pending);
  }
  decompress_streambuf_core(const decompress_streambuf_core&) = delete;
  decompress_streambuf_core& operator=(const decompress_streambuf_core&) = delete;

  decompressor engine;
  StreamPlumbing io;               // out_buffer is the get area
  std::istream* source = nullptr;  // when not io.file
  std::size_t in_pos = 0;          // the unread compressed bytes: [in_pos, in_end)
  std::size_t in_end = 0;
  bool source_ended = false;

  // The byte given right before the get area's first, when there was one.
  bool has_previous = false;
  char previous = 0;
  // While the get area is that byte put back: where the main area stood.
  bool put_back = false;
  char* main_next = nullptr;
  char* main_end = nullptr;

  // With threads: the parallel decoder, fed a load of compressed bytes at
  // a time, and its output waiting to be read, [pending_begin, pending_end).
  ParallelInflate* parallel = nullptr;
  unsigned char* pending = nullptr;
  std::size_t pending_capacity = 0;
  std::size_t pending_begin = 0;
  std::size_t pending_end = 0;
  bool parallel_done = false;
};

namespace {

using Core = detail::decompress_streambuf_core;

// Reads of at least this much (or of the whole buffer's size) are
// decompressed into the caller's bytes, not through the get area.
inline constexpr std::size_t DIRECT_READ_MIN = 512;

// Reads the next load of compressed bytes; the previous load is all used.
void coreRefill(Core& c) {
  c.in_pos = 0;
  c.in_end = 0;
  if (c.source_ended) return;
  if (c.io.file != nullptr) {
    c.in_end = std::fread(c.io.in_buffer, 1, c.io.size, c.io.file);
    if (std::ferror(c.io.file)) outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
    if (c.in_end < c.io.size) c.source_ended = true;
    return;
  }
  c.source->read(c.io.in_buffer, static_cast<std::streamsize>(c.io.size));
  c.in_end = static_cast<std::size_t>(c.source->gcount());
  if (c.source->bad() || (c.in_end == 0 && !c.source->eof())) {
    outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  }
  if (c.source->eof()) c.source_ended = true;
}

// The parallel decoder's output, kept until it is read.
void coreKeepDecoded(void* context, const unsigned char* bytes, std::size_t size) {
  Core& c = *static_cast<Core*>(context);
  if (size > c.pending_capacity - c.pending_end) {
    const std::size_t held = c.pending_end - c.pending_begin;
    const std::size_t capacity = std::max(held + size, 2 * c.pending_capacity);
    auto* grown = static_cast<unsigned char*>(hookAllocate(c.io.hooks, capacity));
    if (grown == nullptr) throw InflateFailure(outcomeOf(errc::memory_error, TEXT_MEMORY));
    if (held != 0) std::memcpy(grown, c.pending + c.pending_begin, held);
    hookRelease(c.io.hooks, c.pending);
    c.pending = grown;
    c.pending_capacity = capacity;
    c.pending_begin = 0;
    c.pending_end = held;
  }
  std::memcpy(c.pending + c.pending_end, bytes, size);
  c.pending_end += size;
}

std::size_t coreProduceParallel(Core& c, char* out, std::size_t size) {
  for (;;) {
    if (c.pending_begin < c.pending_end) {
      const std::size_t n = std::min(size, c.pending_end - c.pending_begin);
      std::memcpy(out, c.pending + c.pending_begin, n);
      c.pending_begin += n;
      return n;
    }
    c.pending_begin = c.pending_end = 0;
    if (c.parallel_done) return 0;
    if (c.in_pos == c.in_end) coreRefill(c);
    if (c.in_pos != c.in_end) {
      inflateWrite(*c.parallel, reinterpret_cast<const unsigned char*>(c.io.in_buffer) + c.in_pos,
                   c.in_end - c.in_pos);
      c.in_pos = c.in_end;
    }
    if (c.source_ended && c.in_pos == c.in_end) {
      inflateFinish(*c.parallel);
      c.parallel_done = true;
    }
  }
}

// Decompresses into [out, out + size); returns the count, 0 only at the
// clean end of the data.
std::size_t coreProduce(Core& c, char* out, std::size_t size) {
  if (c.parallel != nullptr) return coreProduceParallel(c, out, size);
  for (;;) {
    if (c.in_pos == c.in_end) coreRefill(c);
    const auto input = std::as_bytes(std::span(c.io.in_buffer + c.in_pos, c.in_end - c.in_pos));
    const step_result r = c.engine.step(input, std::as_writable_bytes(std::span(out, size)));
    c.in_pos += r.consumed;
    if (r.produced != 0) return r.produced;
    if (r.ended) {
      if (c.in_pos != c.in_end) outcomeThrow(outcomeOf(errc::data_error, TEXT_TRAILING));
      if (c.source_ended) return 0;
      continue;
    }
    if (c.in_pos != c.in_end) {
      if (r.consumed == 0) outcomeThrow(outcomeOf(errc::stream_error, TEXT_NO_PROGRESS));
      continue;
    }
    if (c.source_ended) outcomeThrow(outcomeOf(errc::data_error, TEXT_TRUNCATED));
  }
}

Core& coreOf(Core* c) {
  if (c == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return *c;
}

// Before the get area [begin, next) is given up: its last byte, if any, is
// the one a put-back then asks for.
void coreKeepPrevious(Core& c, const char* begin, const char* next) noexcept {
  if (next == begin) return;
  c.has_previous = true;
  c.previous = next[-1];
}

}  // namespace

// With threads, the parallel decoder (see "Threads" in plim.hpp); else the
// engine alone.
void coreThreads(Core* c, const decompress_options& options) {
  if (options.threads == 1) return;
  InflateSettings settings;
  settings.format = options.format;
  settings.window_bits = options.window_bits;
  settings.dictionary = options.dictionary;
  settings.limit = options.limit;
  settings.memory = options.hooks;
  settings.threads = std::min(options.threads == 0 ? processCores() : options.threads, THREADS_MAX);
  try {
    c->parallel = inflateCreate(settings, {coreKeepDecoded, c});
  } catch (...) {
    plumbingDestroy(c);
    throw;
  }
}

decompress_streambuf::decompress_streambuf(std::istream& source, const decompress_options& options,
                                           std::size_t buffer_size)
    : core_(plumbingMake<Core>(decompressor(options), options.hooks, buffer_size, true)) {
  core_->source = &source;
  coreThreads(core_, options);
}

decompress_streambuf::decompress_streambuf(const std::filesystem::path& path,
                                           const decompress_options& options,
                                           std::size_t buffer_size)
    : core_(plumbingMake<Core>(decompressor(options), options.hooks, buffer_size, true, &path,
                               "rb")) {
  coreThreads(core_, options);
}

decompress_streambuf::~decompress_streambuf() {
  plumbingDestroy(core_);
}

// A failure empties the get area: every later read comes to these members
// and meets the failure again.

decompress_streambuf::int_type decompress_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  Core& k = coreOf(core_);
  char* const area = k.io.out_buffer;
  if (k.put_back && !k.io.failure) {
    // The byte put back was read again: back to the main area, after it.
    k.put_back = false;
    k.has_previous = true;
    setg(area, k.main_next, k.main_end);
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  }
  coreKeepPrevious(k, eback(), gptr());
  const std::size_t n = plumbingGuard(
      k.io, [&] { return coreProduce(k, area, k.io.size); },
      [this] { setg(nullptr, nullptr, nullptr); });
  setg(area, area, area + n);
  return n != 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize decompress_streambuf::xsgetn(char_type* s, std::streamsize n) {
  if (n <= 0) return 0;
  auto wanted = static_cast<std::size_t>(n);
  const auto buffered = static_cast<std::size_t>(egptr() - gptr());
  if (wanted <= buffered) {
    std::memcpy(s, gptr(), wanted);
    gbump(static_cast<int>(wanted));
    return n;
  }
  Core& k = coreOf(core_);
  char* const area = k.io.out_buffer;
  return plumbingGuard(
      k.io,
      [&]() -> std::streamsize {
        // First what the get area holds: a byte put back, then the rest
        // of the main area.
        std::size_t done = 0;
        for (;;) {
          if (gptr() == egptr() && k.put_back) {
            k.put_back = false;
            k.has_previous = true;
            setg(area, k.main_next, k.main_end);
          }
          if (done == wanted || gptr() == egptr()) break;
          const auto take = std::min(static_cast<std::size_t>(egptr() - gptr()), wanted - done);
          std::memcpy(s + done, gptr(), take);
          gbump(static_cast<int>(take));
          done += take;
        }
        if (done == wanted) return static_cast<std::streamsize>(done);
        coreKeepPrevious(k, eback(), gptr());
        setg(area, area, area);
        while (done < wanted) {
          coreKeepPrevious(k, s, s + done);
          const std::size_t left = wanted - done;
          // Straight into the caller's bytes, unless so few are wanted
          // that steps that small would cost more than the copy.
          if (left >= std::min(k.io.size, DIRECT_READ_MIN)) {
            const std::size_t got = coreProduce(k, s + done, left);
            if (got == 0) break;
            done += got;
            continue;
          }
          const std::size_t got = coreProduce(k, area, k.io.size);
          if (got == 0) break;
          const std::size_t take = std::min(got, left);
          std::memcpy(s + done, area, take);
          setg(area, area + take, area + got);
          done += take;
        }
        if (gptr() == eback()) coreKeepPrevious(k, s, s + done);
        return static_cast<std::streamsize>(done);
      },
      [this] { setg(nullptr, nullptr, nullptr); });
}

decompress_streambuf::int_type decompress_streambuf::pbackfail(int_type c) {
  Core& k = coreOf(core_);
  return plumbingGuard(
      k.io,
      [&]() -> int_type {
        // With a byte before gptr() this is a different one: the standard
        // functions step back over an equal one themselves.
        if (gptr() > eback()) outcomeThrow(outcomeOf(errc::stream_error, TEXT_PUT_BACK_DIFFERENT));
        if (k.put_back || !k.has_previous) {
          outcomeThrow(outcomeOf(errc::stream_error, TEXT_NOTHING_TO_PUT_BACK));
        }
        if (!traits_type::eq_int_type(c, traits_type::eof()) &&
            !traits_type::eq(traits_type::to_char_type(c), k.previous)) {
          outcomeThrow(outcomeOf(errc::stream_error, TEXT_PUT_BACK_DIFFERENT));
        }
        k.put_back = true;
        k.main_next = gptr();
        k.main_end = egptr();
        k.has_previous = false;
        setg(&k.previous, &k.previous, &k.previous + 1);
        return traits_type::to_int_type(k.previous);
      },
      [this] { setg(nullptr, nullptr, nullptr); });
}

gzip_header decompress_streambuf::header() const noexcept {
  if (core_ == nullptr) return {};
  if (core_->parallel != nullptr) {
    gzip_header h;
    return inflateFirstHeader(*core_->parallel, &h) ? h : gzip_header{};
  }
  return core_->engine.header();
}

std::error_code decompress_streambuf::error() const noexcept {
  return core_ != nullptr ? plumbingFailureCode(core_->io) : std::error_code{};
}

const char* decompress_streambuf::message() const noexcept {
  return core_ != nullptr ? plumbingFailureText(core_->io) : "";
}

std::uint64_t decompress_streambuf::total_in() const noexcept {
  if (core_ == nullptr) return 0;
  if (core_->parallel != nullptr) {
    const InflateStatus s = inflateStatus(*core_->parallel);
    return s.ended ? s.consumed : s.progress;
  }
  return core_->engine.total_in();
}

std::uint64_t decompress_streambuf::total_out() const noexcept {
  if (core_ == nullptr) return 0;
  if (core_->parallel != nullptr) {
    return inflateStatus(*core_->parallel).total_out - (core_->pending_end - core_->pending_begin);
  }
  return core_->engine.total_out();
}

decompress_istream::decompress_istream(std::istream& source, const decompress_options& options,
                                       std::size_t buffer_size)
    : std::istream(nullptr), buf_(source, options, buffer_size) {
  std::istream::rdbuf(&buf_);
}

decompress_istream::decompress_istream(const std::filesystem::path& path,
                                       const decompress_options& options, std::size_t buffer_size)
    : std::istream(nullptr), buf_(path, options, buffer_size) {
  std::istream::rdbuf(&buf_);
}

decompress_istream::~decompress_istream() = default;

}  // namespace plim
