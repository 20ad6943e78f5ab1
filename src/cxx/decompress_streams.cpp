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
//
// Seeking.  The core counts the bytes it has produced (the offset of the
// get area's end), so the position is that less what the get area still
// holds.  A seek within the get area moves gptr(); forward past it, the
// bytes between are decoded into the get area and dropped; anywhere else
// the source is set to a point of the index (or the data's start) and a
// decompressor set down there, as the reader does (gzip_reader.cpp).
//
// Watched (the options' progress or stop), every production and every
// load fed to the parallel decoder gives the figures and asks the stop;
// a stop stops the parallel decoder at once, its threads joined, and is
// kept as a failure.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "common/hook_memory.h"
#include "common/outcome.h"
#include "cxx/decompressor_resume.h"
#include "cxx/index_core.h"
#include "cxx/parallel_member.h"
#include "cxx/progress_watch.h"
#include "cxx/stream_plumbing.h"
#include "parallel/parallel_inflate.h"
#include "parallel/worker_pool.h"

namespace plim {

struct detail::decompress_streambuf_core {
  explicit decompress_streambuf_core(decompressor&& d) noexcept : engine(std::move(d)) {}
  ~decompress_streambuf_core() {
    inflateDestroy(parallel);
    delete recorder;
    hookRelease(io.hooks, pending);
    hookRelease(io.hooks, window);
  }
  decompress_streambuf_core(const decompress_streambuf_core&) = delete;
  decompress_streambuf_core& operator=(const decompress_streambuf_core&) = delete;

  decompressor engine;
  Watch watch;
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
  std::optional<ThreadSource> seats;  // with a pool: the parallel decoder's
  unsigned char* pending = nullptr;
  std::size_t pending_capacity = 0;
  std::size_t pending_begin = 0;
  std::size_t pending_end = 0;
  bool parallel_done = false;

  // Seeking: the bytes produced so far (the offset of the get area's
  // end), where the data starts in the source (-1: it cannot seek), the
  // index to seek by, and the settings for a decompressor set down at a
  // point.
  std::uint64_t produced = 0;
  std::int64_t source_start = 0;
  const gzip_index* index = nullptr;
  bool index_checked = false;
  gzip_index* record = nullptr;
  decompress_options settings{};
  unsigned char* window = nullptr;
  IndexRecorder* recorder = nullptr;  // options.record's, for the parallel decoder

  // options.stop_at_end: the end has been met, and the source left after it.
  bool stopped = false;
  // options.pass_through: decided from the first bytes, and the bytes
  // given as they are so far.
  bool pass_decided = false;
  bool passing = false;
  std::uint64_t passed = 0;
};

namespace {

using Core = detail::decompress_streambuf_core;

// Reads of at least this much (or of the whole buffer's size) are
// decompressed into the caller's bytes, not through the get area.
inline constexpr std::size_t DIRECT_READ_MIN = 512;

// The compressed bytes behind the output so far.
std::uint64_t coreTotalIn(const Core& c) noexcept {
  if (c.passing) return c.passed;
  if (c.parallel != nullptr) {
    const InflateStatus s = inflateStatus(*c.parallel);
    return s.ended ? s.consumed : s.progress;
  }
  return c.engine.total_in();
}

// Watched: a stop asked stops the parallel decoder and its threads, and
// its waiting output goes back.
void coreStopped(Core& c, const Outcome& stop) {
  if (!stop.failed()) return;
  inflateDestroy(c.parallel);
  c.parallel = nullptr;
  hookRelease(c.io.hooks, c.pending);
  c.pending = nullptr;
  c.pending_capacity = c.pending_begin = c.pending_end = 0;
  outcomeThrow(stop);
}

void coreWatch(Core& c) {
  coreStopped(c, c.watch.tick(coreTotalIn(c), c.produced));
}

// Reads the next load of compressed bytes; the previous load is all used.
void coreRefill(Core& c) {
  c.in_pos = 0;
  c.in_end = 0;
  if (c.source_ended) return;
  if (c.io.file != nullptr) {
    errno = 0;
    c.in_end = std::fread(c.io.in_buffer, 1, c.io.size, c.io.file);
    if (std::ferror(c.io.file)) plumbingFileFailure(TEXT_READ);
    if (c.in_end < c.io.size) c.source_ended = true;
    return;
  }
  if (c.settings.stop_at_end) {
    // No more than the source's buffer holds, so that what is read past
    // the end can be put back into it (see coreLeaveSource).
    std::streambuf* from = c.source->rdbuf();
    try {
      const std::streamsize held = from != nullptr ? from->in_avail() : -1;
      const std::size_t want =
          held > 0 ? std::min(static_cast<std::size_t>(held), c.io.size) : std::size_t{1};
      c.in_end = held < 0 ? 0
                          : static_cast<std::size_t>(
                                from->sgetn(c.io.in_buffer, static_cast<std::streamsize>(want)));
      if (c.in_end < want) c.source_ended = true;
    } catch (...) {
      outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
    }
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
    if (c.watch.active()) coreWatch(c);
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

// options.stop_at_end, at the end: the bytes read past it go back to the
// source, put back into its buffer or, where it cannot take them, by
// seeking back over them.
void coreLeaveSource(Core& c) {
  c.stopped = true;
  std::size_t surplus = c.in_end - c.in_pos;
  c.in_end = c.in_pos;
  if (surplus == 0) return;
  if (c.io.file != nullptr) {
    // The file is the stream's own: where it stands matters to nobody.
    return;
  }
  std::streambuf* to = c.source->rdbuf();
  try {
    while (surplus != 0 && !std::char_traits<char>::eq_int_type(
                               to->sputbackc(c.io.in_buffer[c.in_pos + surplus - 1]),
                               std::char_traits<char>::eof())) {
      --surplus;
    }
    if (surplus != 0 && to->pubseekoff(-static_cast<std::streamoff>(surplus), std::ios::cur,
                                       std::ios::in) == std::streampos(std::streamoff(-1))) {
      outcomeThrow(outcomeOf(errc::file_error, "cannot leave the source past the stream"));
    }
  } catch (const error&) {
    throw;
  } catch (...) {
    outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  }
}

// Decompresses into [out, out + size); returns the count, 0 only at the
// clean end of the data.
std::size_t coreProduceEngine(Core& c, char* out, std::size_t size) {
  for (;;) {
    if (c.stopped) return 0;
    if (c.in_pos == c.in_end) coreRefill(c);
    const auto input = std::as_bytes(std::span(c.io.in_buffer + c.in_pos, c.in_end - c.in_pos));
    const step_result r = c.engine.step(input, std::as_writable_bytes(std::span(out, size)));
    c.in_pos += r.consumed;
    if (r.ended && c.settings.stop_at_end) {
      coreLeaveSource(c);
      return r.produced;
    }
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

// The source's next byte, left there; -1 at its end.
int coreSourcePeek(Core& c) {
  if (c.io.file != nullptr) {
    const int next = std::fgetc(c.io.file);
    if (next != EOF) std::ungetc(next, c.io.file);
    return next == EOF ? -1 : next;
  }
  try {
    const auto next = c.source->rdbuf()->sgetc();
    return std::char_traits<char>::eq_int_type(next, std::char_traits<char>::eof())
               ? -1
               : static_cast<unsigned char>(std::char_traits<char>::to_char_type(next));
  } catch (...) {
    outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  }
}

// options.pass_through: the source's bytes as they are.
std::size_t coreProducePassing(Core& c, char* out, std::size_t size) {
  if (c.in_pos == c.in_end) coreRefill(c);
  const std::size_t n = std::min(size, c.in_end - c.in_pos);
  if (c.passed + n > c.settings.limit) outcomeThrow(outcomeOf(errc::buffer_error, TEXT_LIMIT));
  if (n != 0) std::memcpy(out, c.io.in_buffer + c.in_pos, n);
  c.in_pos += n;
  c.passed += n;
  return n;
}

std::size_t coreProduce(Core& c, char* out, std::size_t size) {
  if (c.watch.active()) coreStopped(c, c.watch.start());
  if (c.settings.pass_through && !c.pass_decided) {
    if (c.in_pos == c.in_end) coreRefill(c);
    std::byte prefix[2] = {};
    std::size_t held = std::min<std::size_t>(c.in_end - c.in_pos, 2);
    std::memcpy(prefix, c.io.in_buffer + c.in_pos, held);
    if (held == 1 && !c.source_ended) {
      // A buffer of one byte: the next is looked at where it waits.
      const int next = coreSourcePeek(c);
      if (next < 0) {
        c.source_ended = true;
      } else {
        prefix[1] = static_cast<std::byte>(next);
        held = 2;
      }
    }
    c.passing = decompressPassesThrough(std::span<const std::byte>(prefix, held), c.settings,
                                        c.source_ended);
    c.pass_decided = true;
  }
  const std::size_t n = c.passing               ? coreProducePassing(c, out, size)
                        : c.parallel != nullptr ? coreProduceParallel(c, out, size)
                                                : coreProduceEngine(c, out, size);
  c.produced += n;
  if (c.watch.active()) coreWatch(c);
  return n;
}

// The source at byte `offset` of the data; false when it cannot seek.
bool coreSourceTrySeek(Core& c, std::uint64_t offset) {
  c.in_pos = c.in_end = 0;
  c.source_ended = false;
  if (c.io.file != nullptr) {
    std::clearerr(c.io.file);
#if defined(_WIN32)
    return _fseeki64(c.io.file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    return fseeko(c.io.file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
  }
  if (c.source_start < 0) return false;
  c.source->clear();
  c.source->seekg(static_cast<std::streamoff>(c.source_start + static_cast<std::int64_t>(offset)));
  return !c.source->fail();
}

void coreSourceSeek(Core& c, std::uint64_t offset) {
  if (!coreSourceTrySeek(c, offset)) {
    outcomeThrow(outcomeOf(errc::file_error, "cannot seek the compressed stream"));
  }
}

// Up to size bytes from where the source stands.
std::size_t coreSourceRead(Core& c, unsigned char* bytes, std::size_t size) {
  if (c.io.file != nullptr) {
    errno = 0;
    const std::size_t n = std::fread(bytes, 1, size, c.io.file);
    if (std::ferror(c.io.file)) plumbingFileFailure(TEXT_READ);
    return n;
  }
  c.source->read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size));
  if (c.source->bad()) outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  return static_cast<std::size_t>(c.source->gcount());
}

// The identity of the source's data, to check the index against (the
// source is then anywhere: the caller sets it).
IndexIdentity coreSourceIdentity(Core& c) {
  IndexIdentity id;
  std::uint64_t size = 0;
  if (c.io.file != nullptr) {
    IndexSource s;
    s.file = c.io.file;
    std::fseek(c.io.file, 0, SEEK_END);
#if defined(_WIN32)
    const long long end = _ftelli64(c.io.file);
#else
    const off_t end = ftello(c.io.file);
#endif
    s.size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    return indexIdentityOf(s);
  }
  c.source->clear();
  c.source->seekg(0, std::ios::end);
  const std::streamoff end = c.source->tellg();
  if (end >= c.source_start) size = static_cast<std::uint64_t>(end - c.source_start);
  id.file_size = size;
  std::vector<unsigned char> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, INDEX_HEAD)));
  coreSourceSeek(c, 0);
  const std::size_t got = coreSourceRead(c, head.data(), head.size());
  id.head_crc = plim::crc32(std::as_bytes(std::span(head.data(), got)));
  const std::uint64_t n = std::min<std::uint64_t>(size, INDEX_TAIL);
  coreSourceSeek(c, size - n);
  coreSourceRead(c, id.tail, static_cast<std::size_t>(n));
  return id;
}

// The decompressor set down at point p of the index, the source after
// it.
void coreResume(Core& c, const IndexPoint& p) {
  inflateDestroy(c.parallel);
  c.parallel = nullptr;
  c.pending_begin = c.pending_end = 0;
  c.parallel_done = false;
  decompress_options o = c.settings;
  o.format = format::gzip;
  o.dictionary = {};
  o.index = nullptr;
  o.record = nullptr;
  c.engine = decompressor(o);
  if (o.stop_at_end) decompressorOneMember(c.engine);
  if (c.window == nullptr) {
    c.window = static_cast<unsigned char*>(hookAllocate(c.io.hooks, INDEX_WINDOW));
    if (c.window == nullptr) outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  }
  DecompressorResume r;
  r.active = format::gzip;
  r.total_out = p.out;
  std::uint64_t from = p.bit >> 3;
  if (p.member) {
    r.member_header = true;
    r.later_member = p.bit != 0;
  } else {
    const auto used = static_cast<std::uint32_t>(p.bit & 7);
    if (used != 0) {
      unsigned char byte = 0;
      coreSourceSeek(c, from);
      if (coreSourceRead(c, &byte, 1) != 1)
        outcomeThrow(outcomeOf(errc::data_error, TEXT_TRUNCATED));
      r.bits = byte >> used;
      r.count = 8 - used;
      ++from;
    }
    indexWindow(*detail::index_access::core(c.index != nullptr ? *c.index : *c.record), p,
                c.window);
    r.history = c.window;
    r.history_length = p.history;
    r.unchecked = true;
  }
  r.total_in = from;
  outcomeCheck(decompressorResume(c.engine, r));
  coreSourceSeek(c, from);
  c.produced = p.out;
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

// Seeking's settings, and with threads, the parallel decoder (see
// "Threads" in plim.hpp); else the engine alone.
void coreThreads(Core* c, const decompress_options& options) {
  c->settings = options;
  c->watch = Watch::of(options);
  if (options.stop_at_end) decompressorOneMember(c->engine);
  c->index = options.index;
  c->record = options.record;
  if (c->source != nullptr) {
    const std::streamoff at = c->source->tellg();
    c->source_start = at < 0 ? -1 : static_cast<std::int64_t>(at);
  }
  if (options.threads == 1 || options.on_header || options.stop_at_end) return;
  InflateSettings settings;
  settings.format = options.format;
  settings.window_bits = options.window_bits;
  settings.dictionary = options.dictionary;
  settings.limit = options.limit;
  settings.memory = options.hooks;
  settings.threads = poolThreads(options.threads, options.pool);
  if (options.pool != nullptr) {
    // The seats free now, held while the stream lives; with none, the
    // engine alone decodes.
    c->seats.emplace(detail::pool_access::core(options.pool));
    settings.threads = c->seats->reserve(settings.threads);
    if (settings.threads == 0) return;
    settings.threads_from = &*c->seats;
  }
  if (options.index != nullptr) settings.index = detail::index_access::core(*options.index);
  try {
    if (options.record != nullptr) {
      // The parallel decoder records; the engine, used after a seek only,
      // does not.
      decompressorStopRecording(c->engine);
      c->recorder = new IndexRecorder(*detail::index_access::core(*options.record));
      settings.recorder = c->recorder;
    }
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

// The get area points into the core, which moves whole.
decompress_streambuf::decompress_streambuf(decompress_streambuf&& other) noexcept
    : std::streambuf(other), core_(std::exchange(other.core_, nullptr)) {
  other.setg(nullptr, nullptr, nullptr);
}

decompress_streambuf& decompress_streambuf::operator=(decompress_streambuf&& other) noexcept {
  if (this != &other) {
    plumbingDestroy(core_);
    std::streambuf::operator=(other);
    core_ = std::exchange(other.core_, nullptr);
    other.setg(nullptr, nullptr, nullptr);
  }
  return *this;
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

decompress_streambuf::pos_type decompress_streambuf::seekoff(off_type off,
                                                             std::ios_base::seekdir dir,
                                                             std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  if ((which & std::ios_base::in) == 0 || core_ == nullptr) return failed;
  Core& k = *core_;
  // Where the next byte comes from: the get area, or the main area
  // behind a byte put back.
  const std::uint64_t held =
      static_cast<std::uint64_t>(egptr() - gptr()) +
      (k.put_back ? static_cast<std::uint64_t>(k.main_end - k.main_next) : 0);
  const std::uint64_t here = k.produced - held;
  std::int64_t base = 0;
  if (dir == std::ios_base::cur) {
    base = static_cast<std::int64_t>(here);
  } else if (dir == std::ios_base::end) {
    const detail::gzip_index_core* i =
        k.index != nullptr ? detail::index_access::core(*k.index) : nullptr;
    if (i == nullptr || !i->complete) return failed;
    base = static_cast<std::int64_t>(i->total_out);
  }
  const std::int64_t target = base + static_cast<std::int64_t>(off);
  if (target < 0) return failed;
  return seekpos(pos_type(off_type(target)), which);
}

decompress_streambuf::pos_type decompress_streambuf::seekpos(pos_type pos,
                                                             std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  if ((which & std::ios_base::in) == 0 || core_ == nullptr || off_type(pos) < 0) return failed;
  Core& k = *core_;
  if (k.io.failure) return failed;
  const auto target = static_cast<std::uint64_t>(off_type(pos));
  const std::uint64_t held =
      static_cast<std::uint64_t>(egptr() - gptr()) +
      (k.put_back ? static_cast<std::uint64_t>(k.main_end - k.main_next) : 0);
  const std::uint64_t here = k.produced - held;
  if (target == here) return pos;
  char* const area = k.io.out_buffer;
  if (!k.put_back && eback() == area) {
    const std::uint64_t begin = k.produced - static_cast<std::uint64_t>(egptr() - eback());
    if (target >= begin && target <= k.produced) {
      setg(eback(), eback() + (target - begin), egptr());
      return pos;
    }
  }
  const detail::gzip_index_core* index = nullptr;
  if (k.index != nullptr) {
    index = detail::index_access::core(*k.index);
    if (index == nullptr || !index->complete) return failed;
    if (target > index->total_out) return failed;
  } else if (k.record != nullptr) {
    index = detail::index_access::core(*k.record);
    if (index != nullptr && index->points.empty()) index = nullptr;
  }
  return plumbingGuard(
      k.io,
      [&]() -> pos_type {
        const IndexPoint* p = index != nullptr ? &indexPointBefore(*index, target) : nullptr;
        if (p != nullptr && p->out > target) p = nullptr;
        // Forward from the end of what was produced, unless a point lies
        // between; before it (and not in the get area), from a point.
        std::uint64_t from = k.produced;
        const bool seekable = k.io.file != nullptr || k.source_start >= 0;
        if (target < from && !seekable) return failed;
        if (target < from || (p != nullptr && p->out > from && seekable)) {
          if (k.index != nullptr && !k.index_checked) {
            outcomeCheck(indexMatch(*index, coreSourceIdentity(k)));
            k.index_checked = true;
          }
          decompressorStopRecording(k.engine);
          if (p != nullptr) {
            coreResume(k, *p);
          } else {
            // Back to the start of the data, decoded again.
            inflateDestroy(k.parallel);
            k.parallel = nullptr;
            k.pending_begin = k.pending_end = 0;
            k.parallel_done = false;
            coreSourceSeek(k, 0);
            k.engine.reset();
            k.produced = 0;
          }
          from = k.produced;
        }
        k.put_back = false;
        k.has_previous = false;
        setg(area, area, area);
        for (std::uint64_t left = target - from; left != 0;) {
          const std::size_t n = coreProduce(
              k, area, static_cast<std::size_t>(std::min<std::uint64_t>(left, k.io.size)));
          if (n == 0) return failed;  // the data ends before
          left -= n;
        }
        return pos;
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
  return core_ != nullptr ? coreTotalIn(*core_) : 0;
}

std::uint64_t decompress_streambuf::total_out() const noexcept {
  if (core_ == nullptr) return 0;
  if (core_->passing) return core_->passed;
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

decompress_istream::decompress_istream(decompress_istream&& other) noexcept
    : std::istream(std::move(other)), buf_(std::move(other.buf_)) {
  set_rdbuf(&buf_);
}

decompress_istream& decompress_istream::operator=(decompress_istream&& other) noexcept {
  if (this != &other) {
    buf_ = std::move(other.buf_);
    std::istream::operator=(std::move(other));
  }
  return *this;
}

}  // namespace plim
