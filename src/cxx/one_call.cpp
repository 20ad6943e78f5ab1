// One call per buffer, over the engines: the whole input in one step into
// a vector, grown when the step fills it, or into the caller's buffer;
// format detection, the checksums and the version.
//
// Watched work (the options' progress or stop): the engine's steps are
// given at most WATCH_ROOM of output room, the threads' input WATCH_PIECE
// at a time, and between two the figures go out and the stop is asked;
// unwatched work passes a null watch and runs as it always has.
//
// Sizing the vector.  Its capacity is reserved from a guess: for
// compression the input's size and a little (the stored worst case) up to
// 1 MiB, half of it beyond; for gzip data the length its last trailer
// states; else eight times the input.  Its size then grows in stretches
// within that capacity (see STRETCH), so a generous guess costs address
// space, not memory traffic, while a short one costs a copy of all the
// output so far.  When the capacity is used up, a one-byte probe step
// first asks whether any output is left, so that an exact guess costs
// nothing more; if there is, the ratio so far, extrapolated over the rest
// of the input, sizes the new capacity.  The spare capacity left at the end
// is untouched memory, but the caller holds it as long as the vector, and
// may hold it in a container of many: beyond half the size it is given
// back, by a copy of the output.
#include <algorithm>
#include <cstring>

#include "checksum/checksum.h"
#include "common/gzip_member.h"
#include "common/outcome.h"
#include "cxx/decompressor_resume.h"
#include "cxx/index_core.h"
#include "cxx/parallel_member.h"
#include "cxx/progress_watch.h"
#include "parallel/parallel_inflate.h"
#include "parallel/worker_pool.h"
#include "plim.h"

namespace plim {

namespace {

using Bytes = std::vector<std::byte>;

// Compression: the stored worst case (5 bytes per block of at least 128),
// and room for any gzip header.
std::size_t compressGuess(std::size_t n, const compress_options& o) {
  const std::size_t wrapper = 64 + (o.format == format::gzip ? gzipHeaderSize(o) : 0);
  return (n <= (std::size_t{1} << 20) ? n + n / 16 : n / 2) + wrapper;
}

inline constexpr std::uint64_t RESERVE_MAX = std::uint64_t{1} << 30;

// The most DEFLATE data expands: a 258-byte match in two bits, 1032 to 1.
// A trailer that claims more is not believed.
inline constexpr std::uint64_t EXPANSION_MAX = 1032;

std::size_t decompressGuess(std::span<const std::byte> in, const decompress_options& o) {
  const std::uint64_t n = in.size();
  // Room for ratios up to 8, the common ones, but no more than 1 GiB of
  // address space on that ground.
  std::uint64_t guess = std::max(4 * n, std::min<std::uint64_t>(8 * n, RESERVE_MAX)) + 64;
  const bool gzip =
      o.format == format::gzip || (o.format == format::automatic && detect(in) == format::gzip);
  if (gzip && n >= GZIP_HEADER_FIXED + GZIP_TRAILER_SIZE) {
    const std::uint64_t stated =
        gzipLoad32(reinterpret_cast<const unsigned char*>(in.data()) + n - 4);
    guess = std::min(stated, EXPANSION_MAX * n);
  }
  guess = std::min(guess, o.limit);
  return static_cast<std::size_t>(std::min<std::uint64_t>(guess, SIZE_MAX / 2));
}

// The next size of a vector that is full: the output so far extrapolated
// over the whole input, and at least half again as much.
std::size_t grownSize(std::size_t size, std::size_t consumed, std::size_t total_in,
                      std::uint64_t cap) {
  std::uint64_t next = std::uint64_t{size} + size / 2 + 4096;
  if (consumed != 0 && consumed < total_in) {
    const double ratio = static_cast<double>(size) / static_cast<double>(consumed);
    const double whole = ratio * static_cast<double>(total_in) * 1.02 + 4096;
    if (whole < 1e18) next = std::max(next, static_cast<std::uint64_t>(whole));
  }
  next = std::min<std::uint64_t>(next, cap);
  return static_cast<std::size_t>(std::min<std::uint64_t>(next, SIZE_MAX / 2));
}

// How much of the vector's reserved capacity each step is handed.  Each
// stretch is zeroed (as resize must) right before the engine writes it,
// while it is in cache; so the zeroing costs little, and passes the end of
// the output by less than a stretch.  More steps cost nothing to speak of.
inline constexpr std::size_t STRETCH = 64 * 1024;

// The caller's container behind a vector's few operations that the loops
// below use; a container that cannot grow reads as std::bad_alloc.
class SinkBuffer {
 public:
  explicit SinkBuffer(byte_sink sink) noexcept : sink_(sink) {}

  void reserve(std::size_t n) {
    if (!sink_.reserve(sink_.target, n)) throw std::bad_alloc();
  }
  std::size_t capacity() const noexcept { return sink_.capacity(sink_.target); }
  std::size_t size() const noexcept { return size_; }
  std::byte* data() noexcept { return data_; }
  void resize(std::size_t n) {
    std::byte* data = sink_.resize(sink_.target, n);
    if (data == nullptr) throw std::bad_alloc();
    data_ = data;
    size_ = n;
  }
  void push_back(std::byte b) {
    resize(size_ + 1);
    data_[size_ - 1] = b;
  }
  void append(const std::byte* bytes, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = size_;
    resize(size_ + n);
    std::memcpy(data_ + at, bytes, n);
  }
  void shrink_to_fit() {
    sink_.shrink(sink_.target);
    resize(size_);  // the data may have moved
  }
  // Emptied after a failure, which cannot fail.
  void clear() noexcept {
    sink_.resize(sink_.target, 0);
    size_ = 0;
  }

 private:
  byte_sink sink_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

void appendBytes(Bytes& out, const std::byte* bytes, std::size_t size) {
  out.insert(out.end(), bytes, bytes + size);
}

void appendBytes(SinkBuffer& out, const std::byte* bytes, std::size_t size) {
  out.append(bytes, size);
}

// A vector whose unused capacity is more than half its size gives the rest
// back, which costs a copy of the output (5 % of the time of decoding the
// corpus, and nothing to speak of beside compressing it) whenever the
// guess was generous: a vector that leaves the call holding two or three
// times its size, as a raw or wrapped stream of typical data would in the
// reserve of eight times the input, costs its holder more.  A failed copy
// keeps the larger vector.
template <class Out>
void trim(Out& out, std::size_t size) {
  out.resize(size);
  if (out.capacity() - size <= size / 2) return;
  try {
    out.shrink_to_fit();
  } catch (const std::exception&) {
  }
}

// Runs engine over input into a vector until the stream ends.  Step is
// (engine, input, output) -> result<step_result>.
template <class Out, class Engine, class Step>
result<std::size_t> runWhole(Out& out, Engine& engine, std::span<const std::byte> input,
                             std::size_t guess, std::uint64_t cap, Step step,
                             const Watch* watch) noexcept {
  try {
    try {
      out.reserve(guess);
    } catch (const std::bad_alloc&) {
      // A guess is no reason to fail: start small, grow as needed.
      out.reserve(std::min<std::size_t>(guess, input.size() + STRETCH));
    }
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
      if (produced == out.size() && out.size() < out.capacity()) {
        out.resize(out.size() + std::min(STRETCH, out.capacity() - out.size()));
      }
      std::span<std::byte> room = std::span<std::byte>(out.data(), out.size()).subspan(produced);
      if (watch != nullptr && room.size() > WATCH_ROOM) room = room.first(WATCH_ROOM);
      std::byte probe[1];
      const bool probing = room.empty();
      if (probing) room = probe;
      const result<step_result> r = step(engine, input.subspan(consumed), room);
      if (!r) return {r.error(), r.message()};
      consumed += r->consumed;
      if (probing && r->produced != 0) {
        out.reserve(std::max(grownSize(out.capacity(), consumed, input.size(), cap), produced + 1));
        out.push_back(probe[0]);
      }
      produced += r->produced;
      if (r->ended) {
        if (consumed != input.size()) return {make_error_code(errc::data_error), TEXT_TRAILING};
        trim(out, produced);
        if (watch != nullptr) watch->done(consumed, produced);
        return produced;
      }
      if (watch != nullptr) {
        if (const Outcome bad = watch->tick(consumed, produced); bad.failed()) {
          return outcomeResult<std::size_t>(bad);
        }
      }
      if (r->produced == room.size()) continue;
      // Output space was left: the engine wants input.
      if (consumed == input.size()) return {make_error_code(errc::data_error), TEXT_TRUNCATED};
      if (r->consumed == 0) return {make_error_code(errc::stream_error), TEXT_NO_PROGRESS};
    }
  } catch (const std::exception&) {
    // std::bad_alloc, or std::length_error for a size no vector can have.
    return {make_error_code(errc::memory_error), TEXT_MEMORY};
  }
}

// Runs engine over input into output until the stream ends; the count
// written.  A full output gets a one-byte probe: the stream may end there.
template <class Engine, class Step>
result<std::size_t> runInto(Engine& engine, std::span<const std::byte> input,
                            std::span<std::byte> output, Step step, const Watch* watch) noexcept {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    std::byte probe[1];
    const bool probing = produced == output.size();
    std::span<std::byte> room = probing ? std::span<std::byte>(probe) : output.subspan(produced);
    if (watch != nullptr && room.size() > WATCH_ROOM) room = room.first(WATCH_ROOM);
    const result<step_result> r = step(engine, input.subspan(consumed), room);
    if (!r) return {r.error(), r.message()};
    if (probing && r->produced != 0) return {make_error_code(errc::buffer_error), TEXT_NO_ROOM};
    consumed += r->consumed;
    produced += r->produced;
    if (r->ended) {
      if (consumed != input.size()) return {make_error_code(errc::data_error), TEXT_TRAILING};
      if (watch != nullptr) watch->done(consumed, produced);
      return produced;
    }
    if (watch != nullptr) {
      if (const Outcome bad = watch->tick(consumed, produced); bad.failed()) {
        return outcomeResult<std::size_t>(bad);
      }
    }
    if (r->produced == room.size()) continue;
    if (consumed == input.size()) return {make_error_code(errc::data_error), TEXT_TRUNCATED};
    if (r->consumed == 0) return {make_error_code(errc::stream_error), TEXT_NO_PROGRESS};
  }
}

result<step_result> compressFinish(compressor& c, std::span<const std::byte> in,
                                   std::span<std::byte> out) noexcept {
  return c.step(in, out, flush::finish, std::nothrow);
}

result<step_result> decompressStep(decompressor& d, std::span<const std::byte> in,
                                   std::span<std::byte> out) noexcept {
  return d.step(in, out, std::nothrow);
}

template <class T>
T valueOrThrow(result<T>&& r) {
  if (!r) outcomeThrow(outcomeOf(static_cast<errc>(r.error().value()), r.message()));
  return std::move(r).value();
}

// Below this much input threads cost more to start than they save.
inline constexpr std::size_t PARALLEL_INPUT_MIN = 512 * 1024;

// Watched compression on threads: the output counted on its way out.
struct CountedSink {
  ParallelSink inner;
  std::uint64_t out = 0;
};

void countOut(void* context, const unsigned char* bytes, std::size_t size) {
  auto& c = *static_cast<CountedSink*>(context);
  c.inner.write(c.inner.context, bytes, size);
  c.out += size;
}

// The parallel engine over the whole input, its output through sink;
// returns the failure, if any.  Watched, the input goes in by pieces,
// which the engine cuts as it cuts one: the bytes are the same.
Outcome compressParallel(std::span<const std::byte> input, const compress_options& o,
                         unsigned workers, ParallelSink sink, const Watch* watch) noexcept {
  if (const Outcome bad = compressOptionsCheck(o); bad.failed()) return bad;
  ParallelMember m;
  CountedSink counted{sink};
  try {
    if (watch == nullptr) {
      memberOpen(m, o, workers, sink);
      memberWrite(m, input, true);
    } else {
      memberOpen(m, o, workers, {countOut, &counted});
      for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = std::min(WATCH_PIECE, input.size() - at);
        memberWrite(m, input.subspan(at, n));
        at += n;
        outcomeCheck(watch->tick(at, counted.out));
      }
    }
    memberFinish(m);
  } catch (...) {
    memberClose(m);
    return memberFailure(std::current_exception());
  }
  memberClose(m);
  if (watch != nullptr) watch->done(input.size(), counted.out);
  return OUTCOME_OK;
}

unsigned oneCallWorkers(std::span<const std::byte> input, const compress_options& o) noexcept {
  return input.size() >= PARALLEL_INPUT_MIN ? parallelWorkers(o) : 1;
}

// Level 0 on threads: its blocks copied in parallel into place.
unsigned storedThreads(std::span<const std::byte> input, const compress_options& o) noexcept {
  return o.level == 0 && input.size() >= PARALLEL_INPUT_MIN ? requestedThreads(o) : 1;
}

template <class Out>
void appendTo(void* context, const unsigned char* bytes, std::size_t size) {
  appendBytes(*static_cast<Out*>(context), reinterpret_cast<const std::byte*>(bytes), size);
}

struct Filling {
  std::span<std::byte> room;
  std::size_t used = 0;
};

void fillInto(void* context, const unsigned char* bytes, std::size_t size) {
  auto& f = *static_cast<Filling*>(context);
  if (size > f.room.size() - f.used) outcomeThrow(outcomeOf(errc::buffer_error, TEXT_NO_ROOM));
  std::memcpy(f.room.data() + f.used, bytes, size);
  f.used += size;
}

// Decompression on threads: below this much input there is at most one
// chunk, nothing to share out.
inline constexpr std::size_t PARALLEL_DECODE_MIN = std::size_t{1} << 20;

unsigned decompressThreads(std::span<const std::byte> input, const decompress_options& o) noexcept {
  if (o.threads == 1 || o.on_header || input.size() < PARALLEL_DECODE_MIN) return 1;
  return poolThreads(o.threads, o.pool);
}

// The workers a decoding gets, 0 for none (the calling thread alone):
// with a pool, the seats free now, which the source holds from here on.
unsigned decodeSeats(ThreadSource& source, std::span<const std::byte> input,
                     const decompress_options& o) noexcept {
  const unsigned wanted = decompressThreads(input, o);
  return wanted > 1 ? source.reserve(wanted) : 0;
}

// An index given must be the input's own.
Outcome indexCheck(std::span<const std::byte> input, const decompress_options& o) noexcept {
  if (o.index == nullptr) return OUTCOME_OK;
  const detail::gzip_index_core* index = detail::index_access::core(*o.index);
  if (index == nullptr) return outcomeOf(errc::stream_error, TEXT_MOVED_FROM);
  IndexSource source;
  source.memory = input;
  source.size = input.size();
  try {
    return indexMatch(*index, indexIdentityOf(source));
  } catch (const std::bad_alloc&) {
    return outcomeOf(errc::memory_error, TEXT_MEMORY);
  }
}

// Watched decoding on threads: at each delivery the figures so far (the
// input behind the output handed out) and the stop, which is thrown
// through the engine as its failures are.
struct WatchedSink {
  InflateSink inner;
  const Watch* watch;
  const ParallelInflate* engine = nullptr;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

void watchedWrite(void* context, const unsigned char* bytes, std::size_t size) {
  auto& w = *static_cast<WatchedSink*>(context);
  w.inner.write(w.inner.context, bytes, size);
  w.out += size;
  if (w.engine != nullptr) w.in = std::max(w.in, inflateStatus(*w.engine).progress);
  if (const Outcome bad = w.watch->tick(w.in, w.out); bad.failed()) throw InflateFailure(bad);
}

unsigned char* watchedPlace(void* context, std::uint64_t offset, std::size_t size) {
  auto& w = *static_cast<WatchedSink*>(context);
  return w.inner.place(w.inner.context, offset, size);
}

// The parallel decoder over the whole input, its output through sink;
// returns the failure, if any, with one thread's text.
Outcome decompressParallel(std::span<const std::byte> input, const decompress_options& o,
                           unsigned threads, ThreadSource& source, InflateSink sink,
                           const Watch* watch) noexcept {
  if (const Outcome bad = decompressOptionsCheck(o); bad.failed()) return bad;
  InflateSettings settings;
  settings.threads_from = source.pooled() ? &source : nullptr;
  settings.format = o.format;
  settings.window_bits = o.window_bits;
  settings.dictionary = o.dictionary;
  settings.limit = o.limit;
  settings.memory = o.hooks;
  settings.threads = threads;
  if (o.index != nullptr) settings.index = detail::index_access::core(*o.index);
  ParallelInflate* engine = nullptr;
  Outcome failure;
  std::unique_ptr<IndexRecorder> recorder;
  WatchedSink watched{sink, watch};
  if (watch != nullptr)
    sink = {watchedWrite, &watched, sink.place != nullptr ? watchedPlace : nullptr};
  try {
    if (o.record != nullptr) {
      recorder = std::make_unique<IndexRecorder>(*detail::index_access::core(*o.record));
      settings.recorder = recorder.get();
    }
    engine = inflateCreate(settings, sink);
    watched.engine = engine;
    inflateWhole(*engine, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  } catch (const InflateFailure& x) {
    failure = x.outcome;
  } catch (const std::exception&) {
    // std::bad_alloc, or std::length_error for a size no vector can have.
    failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
  }
  inflateDestroy(engine);
  if (watch != nullptr && !failure.failed()) watch->done(input.size(), watched.out);
  return failure;
}

void fillDecoded(void* context, const unsigned char* bytes, std::size_t size) {
  auto& f = *static_cast<Filling*>(context);
  if (size > f.room.size() - f.used) {
    throw InflateFailure(outcomeOf(errc::buffer_error, TEXT_NO_ROOM));
  }
  // Null: the workers have put the bytes in place already.
  if (bytes != nullptr) std::memcpy(f.room.data() + f.used, bytes, size);
  f.used += size;
}

// The caller's buffer takes the workers' bytes where they go.
unsigned char* placeDecoded(void* context, std::uint64_t offset, std::size_t size) {
  auto& f = *static_cast<Filling*>(context);
  if (offset > f.room.size() || size > f.room.size() - offset) return nullptr;
  return reinterpret_cast<unsigned char*>(f.room.data()) + offset;
}

// The whole result into out, a vector or the caller's container, empty
// at the start; returns its size.
template <class Out>
result<std::size_t> compressWhole(Out& out, std::span<const std::byte> input,
                                  const compress_options& options) noexcept {
  const Watch watching = Watch::of(options);
  const Watch* watch = watching.active() ? &watching : nullptr;
  if (watch != nullptr) {
    if (const Outcome bad = watch->start(); bad.failed()) return outcomeResult<std::size_t>(bad);
  }
  if (const unsigned threads = storedThreads(input, options); threads > 1) {
    if (const Outcome bad = compressOptionsCheck(options); bad.failed()) {
      return outcomeResult<std::size_t>(bad);
    }
    try {
      out.resize(static_cast<std::size_t>(storedMemberSize(options, input.size())));
    } catch (const std::exception&) {
      return outcomeResult<std::size_t>(outcomeOf(errc::memory_error, TEXT_MEMORY));
    }
    storedMember(options, input, reinterpret_cast<unsigned char*>(out.data()), threads);
    if (watch != nullptr) watch->done(input.size(), out.size());
    return out.size();
  }
  if (const unsigned workers = oneCallWorkers(input, options); workers > 1) {
    try {
      out.reserve(compressGuess(input.size(), options));
    } catch (const std::exception&) {
    }
    const Outcome failure = compressParallel(input, options, workers, {appendTo<Out>, &out}, watch);
    if (failure.failed()) return outcomeResult<std::size_t>(failure);
    try {
      trim(out, out.size());
    } catch (const std::exception&) {
    }
    return out.size();
  }
  result<compressor> engine = compressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runWhole(out, *engine, input, compressGuess(input.size(), options), UINT64_MAX,
                  compressFinish, watch);
}

// options.pass_through: whether the input is given as it is, and the
// failure when it does not fit the limit or the room.
bool passing(std::span<const std::byte> input, const decompress_options& o) noexcept {
  return o.pass_through && decompressPassesThrough(input, o, true);
}

Outcome passingRoom(std::span<const std::byte> input, const decompress_options& o,
                    std::size_t room) noexcept {
  if (input.size() > o.limit) return outcomeOf(errc::buffer_error, TEXT_LIMIT);
  if (input.size() > room) return outcomeOf(errc::buffer_error, TEXT_NO_ROOM);
  return OUTCOME_OK;
}

template <class Out>
result<std::size_t> decompressWhole(Out& out, std::span<const std::byte> input,
                                    const decompress_options& options) noexcept {
  const Watch watching = Watch::of(options);
  const Watch* watch = watching.active() ? &watching : nullptr;
  if (watch != nullptr) {
    if (const Outcome bad = watch->start(); bad.failed()) return outcomeResult<std::size_t>(bad);
  }
  if (const Outcome bad = indexCheck(input, options); bad.failed()) {
    return outcomeResult<std::size_t>(bad);
  }
  if (passing(input, options)) {
    if (const Outcome bad = passingRoom(input, options, SIZE_MAX); bad.failed()) {
      return outcomeResult<std::size_t>(bad);
    }
    try {
      appendBytes(out, input.data(), input.size());
    } catch (const std::exception&) {
      return outcomeResult<std::size_t>(outcomeOf(errc::memory_error, TEXT_MEMORY));
    }
    if (watch != nullptr) watch->done(input.size(), input.size());
    return input.size();
  }
  ThreadSource source(detail::pool_access::core(options.pool));
  if (const unsigned threads = decodeSeats(source, input, options); threads != 0) {
    try {
      out.reserve(decompressGuess(input, options));
    } catch (const std::exception&) {
    }
    const Outcome failure =
        decompressParallel(input, options, threads, source, {appendTo<Out>, &out}, watch);
    if (failure.failed()) return outcomeResult<std::size_t>(failure);
    try {
      trim(out, out.size());
    } catch (const std::exception&) {
    }
    return out.size();
  }
  result<decompressor> engine = decompressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runWhole(out, *engine, input, decompressGuess(input, options), options.limit,
                  decompressStep, watch);
}

// Into the caller's container: emptied first, and again after a failure.
template <class Whole, class Options>
result<std::size_t> intoSink(Whole whole, std::span<const std::byte> input, byte_sink sink,
                             const Options& options) noexcept {
  SinkBuffer out(sink);
  out.clear();
  result<std::size_t> r = whole(out, input, options);
  if (!r) out.clear();
  return r;
}

}  // namespace

// The functions plim.hpp declares, in its namespace (see PLIM_CXX_ABI_BEGIN).
PLIM_CXX_ABI_BEGIN

result<Bytes> compress(std::span<const std::byte> input, const compress_options& options,
                       std::nothrow_t) noexcept {
  Bytes out;
  const result<std::size_t> r = compressWhole(out, input, options);
  if (!r) return {r.error(), r.message()};
  return out;
}

Bytes compress(std::span<const std::byte> input, const compress_options& options) {
  return valueOrThrow(compress(input, options, std::nothrow));
}

result<std::size_t> compress_into(std::span<const std::byte> input, std::span<std::byte> output,
                                  const compress_options& options, std::nothrow_t) noexcept {
  const Watch watching = Watch::of(options);
  const Watch* watch = watching.active() ? &watching : nullptr;
  if (watch != nullptr) {
    if (const Outcome bad = watch->start(); bad.failed()) return outcomeResult<std::size_t>(bad);
  }
  if (const unsigned threads = storedThreads(input, options); threads > 1) {
    if (const Outcome bad = compressOptionsCheck(options); bad.failed()) {
      return outcomeResult<std::size_t>(bad);
    }
    const std::uint64_t size = storedMemberSize(options, input.size());
    if (size > output.size()) {
      return outcomeResult<std::size_t>(outcomeOf(errc::buffer_error, TEXT_NO_ROOM));
    }
    storedMember(options, input, reinterpret_cast<unsigned char*>(output.data()), threads);
    if (watch != nullptr) watch->done(input.size(), size);
    return static_cast<std::size_t>(size);
  }
  if (const unsigned workers = oneCallWorkers(input, options); workers > 1) {
    Filling f{output};
    const Outcome failure = compressParallel(input, options, workers, {fillInto, &f}, watch);
    if (failure.failed()) return outcomeResult<std::size_t>(failure);
    return f.used;
  }
  result<compressor> engine = compressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runInto(*engine, input, output, compressFinish, watch);
}

std::size_t compress_into(std::span<const std::byte> input, std::span<std::byte> output,
                          const compress_options& options) {
  return valueOrThrow(compress_into(input, output, options, std::nothrow));
}

result<Bytes> decompress(std::span<const std::byte> input, const decompress_options& options,
                         std::nothrow_t) noexcept {
  Bytes out;
  const result<std::size_t> r = decompressWhole(out, input, options);
  if (!r) return {r.error(), r.message()};
  return out;
}

Bytes decompress(std::span<const std::byte> input, const decompress_options& options) {
  return valueOrThrow(decompress(input, options, std::nothrow));
}

result<std::size_t> decompress_into(std::span<const std::byte> input, std::span<std::byte> output,
                                    const decompress_options& options, std::nothrow_t) noexcept {
  const Watch watching = Watch::of(options);
  const Watch* watch = watching.active() ? &watching : nullptr;
  if (watch != nullptr) {
    if (const Outcome bad = watch->start(); bad.failed()) return outcomeResult<std::size_t>(bad);
  }
  if (const Outcome bad = indexCheck(input, options); bad.failed()) {
    return outcomeResult<std::size_t>(bad);
  }
  if (passing(input, options)) {
    if (const Outcome bad = passingRoom(input, options, output.size()); bad.failed()) {
      return outcomeResult<std::size_t>(bad);
    }
    if (!input.empty()) std::memcpy(output.data(), input.data(), input.size());
    if (watch != nullptr) watch->done(input.size(), input.size());
    return input.size();
  }
  ThreadSource source(detail::pool_access::core(options.pool));
  if (const unsigned threads = decodeSeats(source, input, options); threads != 0) {
    Filling f{output};
    const Outcome failure =
        decompressParallel(input, options, threads, source, {fillDecoded, &f, placeDecoded}, watch);
    if (failure.failed()) return outcomeResult<std::size_t>(failure);
    return f.used;
  }
  result<decompressor> engine = decompressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runInto(*engine, input, output, decompressStep, watch);
}

std::size_t decompress_into(std::span<const std::byte> input, std::span<std::byte> output,
                            const decompress_options& options) {
  return valueOrThrow(decompress_into(input, output, options, std::nothrow));
}

format detect(std::span<const std::byte> prefix) noexcept {
  if (prefix.size() < 2) return format::automatic;
  const auto b0 = static_cast<unsigned>(prefix[0]);
  const auto b1 = static_cast<unsigned>(prefix[1]);
  if (b0 == 0x1f && b1 == 0x8b) return format::gzip;
  // CMF: method 8 and a window of at most 2^15; FLG: the header check.
  if ((b0 & 0x0f) == METHOD_DEFLATED && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0) {
    return format::wrapped;
  }
  return format::raw;
}

std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc) noexcept {
  return crc32Update(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint32_t adler32(std::span<const std::byte> bytes, std::uint32_t adler) noexcept {
  return adler32Update(adler, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string_view version() noexcept {
  return plimVersion();
}

result<std::size_t> compress_to(std::span<const std::byte> input, byte_sink out,
                                const compress_options& options, std::nothrow_t) noexcept {
  return intoSink(compressWhole<SinkBuffer>, input, out, options);
}

result<std::size_t> decompress_to(std::span<const std::byte> input, byte_sink out,
                                  const decompress_options& options, std::nothrow_t) noexcept {
  return intoSink(decompressWhole<SinkBuffer>, input, out, options);
}

std::size_t compress_to(std::span<const std::byte> input, byte_sink out,
                        const compress_options& options) {
  return valueOrThrow(compress_to(input, out, options, std::nothrow));
}

std::size_t decompress_to(std::span<const std::byte> input, byte_sink out,
                          const decompress_options& options) {
  return valueOrThrow(decompress_to(input, out, options, std::nothrow));
}

PLIM_CXX_ABI_END

}  // namespace plim
