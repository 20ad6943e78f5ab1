// One call per buffer, over the engines: the whole input in one step into
// a vector, grown when the step fills it, or into the caller's buffer;
// format detection, the checksums and the version.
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
#include "parallel/parallel_inflate.h"
#include "plim.h"

namespace plim {

namespace {

using Bytes = std::vector<std::byte>;

// Compression: the stored worst case (5 bytes per block of at least 128),
// and room for any gzip header.
std::size_t compressGuess(std::size_t n, const compress_options& o) {
  const std::size_t wrapper = 64 + (o.format == format::gzip ? o.name.size() : 0);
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

// A vector whose unused capacity is more than half its size gives the rest
// back, which costs a copy of the output (5 % of the time of decoding the
// corpus, and nothing to speak of beside compressing it) whenever the
// guess was generous: a vector that leaves the call holding two or three
// times its size, as a raw or wrapped stream of typical data would in the
// reserve of eight times the input, costs its holder more.  A failed copy
// keeps the larger vector.
void trim(Bytes& out, std::size_t size) {
  out.resize(size);
  if (out.capacity() - size <= size / 2) return;
  try {
    out.shrink_to_fit();
  } catch (const std::exception&) {
  }
}

// Runs engine over input into a vector until the stream ends.  Step is
// (engine, input, output) -> result<step_result>.
template <class Engine, class Step>
result<Bytes> runWhole(Engine& engine, std::span<const std::byte> input, std::size_t guess,
                       std::uint64_t cap, Step step) noexcept {
  try {
    Bytes out;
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
      std::span<std::byte> room = std::span<std::byte>(out).subspan(produced);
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
        return out;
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
                            std::span<std::byte> output, Step step) noexcept {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    std::byte probe[1];
    const bool probing = produced == output.size();
    const std::span<std::byte> room =
        probing ? std::span<std::byte>(probe) : output.subspan(produced);
    const result<step_result> r = step(engine, input.subspan(consumed), room);
    if (!r) return {r.error(), r.message()};
    if (probing && r->produced != 0) return {make_error_code(errc::buffer_error), TEXT_NO_ROOM};
    consumed += r->consumed;
    produced += r->produced;
    if (r->ended) {
      if (consumed != input.size()) return {make_error_code(errc::data_error), TEXT_TRAILING};
      return produced;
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

// The parallel engine over the whole input, its output through sink;
// returns the failure, if any.
Outcome compressParallel(std::span<const std::byte> input, const compress_options& o,
                         unsigned workers, ParallelSink sink) noexcept {
  if (const Outcome bad = compressOptionsCheck(o); bad.failed()) return bad;
  ParallelMember m;
  try {
    memberOpen(m, o, workers, sink);
    memberWrite(m, input);
    memberFinish(m);
  } catch (...) {
    memberClose(m);
    return memberFailure(std::current_exception());
  }
  memberClose(m);
  return OUTCOME_OK;
}

unsigned oneCallWorkers(std::span<const std::byte> input, const compress_options& o) noexcept {
  return input.size() >= PARALLEL_INPUT_MIN ? parallelWorkers(o) : 1;
}

// Level 0 on threads: its blocks copied in parallel into place.
unsigned storedThreads(std::span<const std::byte> input, const compress_options& o) noexcept {
  return o.level == 0 && input.size() >= PARALLEL_INPUT_MIN ? requestedThreads(o) : 1;
}

void appendTo(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  const auto* b = reinterpret_cast<const std::byte*>(bytes);
  out.insert(out.end(), b, b + size);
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
  if (o.threads == 1 || input.size() < PARALLEL_DECODE_MIN) return 1;
  return std::min(o.threads == 0 ? processCores() : o.threads, THREADS_MAX);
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

// The parallel decoder over the whole input, its output through sink;
// returns the failure, if any, with one thread's text.
Outcome decompressParallel(std::span<const std::byte> input, const decompress_options& o,
                           unsigned threads, InflateSink sink) noexcept {
  if (const Outcome bad = decompressOptionsCheck(o); bad.failed()) return bad;
  InflateSettings settings;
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
  try {
    if (o.record != nullptr) {
      recorder = std::make_unique<IndexRecorder>(*detail::index_access::core(*o.record));
      settings.recorder = recorder.get();
    }
    engine = inflateCreate(settings, sink);
    inflateWhole(*engine, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  } catch (const InflateFailure& x) {
    failure = x.outcome;
  } catch (const std::exception&) {
    // std::bad_alloc, or std::length_error for a size no vector can have.
    failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
  }
  inflateDestroy(engine);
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

}  // namespace

// The functions plim.hpp declares, in its namespace (see PLIM_CXX_ABI_BEGIN).
PLIM_CXX_ABI_BEGIN

result<Bytes> compress(std::span<const std::byte> input, const compress_options& options,
                       std::nothrow_t) noexcept {
  if (const unsigned threads = storedThreads(input, options); threads > 1) {
    if (const Outcome bad = compressOptionsCheck(options); bad.failed()) {
      return outcomeResult<Bytes>(bad);
    }
    Bytes out;
    try {
      out.resize(static_cast<std::size_t>(storedMemberSize(options, input.size())));
    } catch (const std::exception&) {
      return outcomeResult<Bytes>(outcomeOf(errc::memory_error, TEXT_MEMORY));
    }
    storedMember(options, input, reinterpret_cast<unsigned char*>(out.data()), threads);
    return out;
  }
  if (const unsigned workers = oneCallWorkers(input, options); workers > 1) {
    Bytes out;
    Outcome failure;
    try {
      out.reserve(compressGuess(input.size(), options));
    } catch (const std::exception&) {
    }
    failure = compressParallel(input, options, workers, {appendTo, &out});
    if (failure.failed()) return outcomeResult<Bytes>(failure);
    try {
      trim(out, out.size());
    } catch (const std::exception&) {
    }
    return out;
  }
  result<compressor> engine = compressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runWhole(*engine, input, compressGuess(input.size(), options), UINT64_MAX, compressFinish);
}

Bytes compress(std::span<const std::byte> input, const compress_options& options) {
  return valueOrThrow(compress(input, options, std::nothrow));
}

result<std::size_t> compress_into(std::span<const std::byte> input, std::span<std::byte> output,
                                  const compress_options& options, std::nothrow_t) noexcept {
  if (const unsigned threads = storedThreads(input, options); threads > 1) {
    if (const Outcome bad = compressOptionsCheck(options); bad.failed()) {
      return outcomeResult<std::size_t>(bad);
    }
    const std::uint64_t size = storedMemberSize(options, input.size());
    if (size > output.size()) {
      return outcomeResult<std::size_t>(outcomeOf(errc::buffer_error, TEXT_NO_ROOM));
    }
    storedMember(options, input, reinterpret_cast<unsigned char*>(output.data()), threads);
    return static_cast<std::size_t>(size);
  }
  if (const unsigned workers = oneCallWorkers(input, options); workers > 1) {
    Filling f{output};
    const Outcome failure = compressParallel(input, options, workers, {fillInto, &f});
    if (failure.failed()) return outcomeResult<std::size_t>(failure);
    return f.used;
  }
  result<compressor> engine = compressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runInto(*engine, input, output, compressFinish);
}

std::size_t compress_into(std::span<const std::byte> input, std::span<std::byte> output,
                          const compress_options& options) {
  return valueOrThrow(compress_into(input, output, options, std::nothrow));
}

result<Bytes> decompress(std::span<const std::byte> input, const decompress_options& options,
                         std::nothrow_t) noexcept {
  if (const Outcome bad = indexCheck(input, options); bad.failed())
    return outcomeResult<Bytes>(bad);
  if (const unsigned threads = decompressThreads(input, options); threads > 1) {
    Bytes out;
    try {
      out.reserve(decompressGuess(input, options));
    } catch (const std::exception&) {
    }
    const Outcome failure = decompressParallel(input, options, threads, {appendTo, &out});
    if (failure.failed()) return outcomeResult<Bytes>(failure);
    try {
      trim(out, out.size());
    } catch (const std::exception&) {
    }
    return out;
  }
  result<decompressor> engine = decompressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runWhole(*engine, input, decompressGuess(input, options), options.limit, decompressStep);
}

Bytes decompress(std::span<const std::byte> input, const decompress_options& options) {
  return valueOrThrow(decompress(input, options, std::nothrow));
}

result<std::size_t> decompress_into(std::span<const std::byte> input, std::span<std::byte> output,
                                    const decompress_options& options, std::nothrow_t) noexcept {
  if (const Outcome bad = indexCheck(input, options); bad.failed()) {
    return outcomeResult<std::size_t>(bad);
  }
  if (const unsigned threads = decompressThreads(input, options); threads > 1) {
    Filling f{output};
    const Outcome failure =
        decompressParallel(input, options, threads, {fillDecoded, &f, placeDecoded});
    if (failure.failed()) return outcomeResult<std::size_t>(failure);
    return f.used;
  }
  result<decompressor> engine = decompressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runInto(*engine, input, output, decompressStep);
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

PLIM_CXX_ABI_END

}  // namespace plim
