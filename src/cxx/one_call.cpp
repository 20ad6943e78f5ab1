// One call per buffer, over the engines: the whole input in one step into
// a vector, grown when the step fills it, plus format detection, the
// checksums and the version.
//
// Sizing the vector.  Every byte of it is written by the value-initialising
// resize before the engine overwrites it, so it should be close to the
// final size from the start, and grown seldom.  The first guess: for
// compression the input's size and a little (the stored worst case) up to
// 1 MiB, half of it beyond; for gzip data the length its last trailer
// states; else four times the input.  A step that fills the vector tells
// the ratio so far, and the next size extrapolates it over the rest of the
// input.  When the vector is exactly full, a one-byte probe step first
// asks whether any output is left, so that an exact guess costs no growth.
#include <algorithm>
#include <cstring>

#include "checksum/checksum.h"
#include "cxx/gzip_member.h"
#include "cxx/outcome.h"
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

// The most DEFLATE data expands: a 258-byte match in two bits, 1032 to 1.
// A trailer that claims more is not believed.
inline constexpr std::uint64_t EXPANSION_MAX = 1032;

std::size_t decompressGuess(std::span<const std::byte> in, const decompress_options& o) {
  const std::uint64_t n = in.size();
  std::uint64_t guess = 4 * n + 64;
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

// A vector whose capacity far exceeds its size gives the rest back.
void trim(Bytes& out, std::size_t size) {
  out.resize(size);
  if (out.capacity() - size > size / 4 + 65536) out.shrink_to_fit();
}

// Runs engine over input into a vector until the stream ends.  Step is
// (engine, input, output) -> result<step_result>.
template <class Engine, class Step>
result<Bytes> runWhole(Engine& engine, std::span<const std::byte> input, std::size_t guess,
                       std::uint64_t cap, Step step) noexcept {
  try {
    Bytes out(guess);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
      std::span<std::byte> room = std::span<std::byte>(out).subspan(produced);
      std::byte probe[1];
      const bool probing = room.empty();
      if (probing) room = probe;
      const result<step_result> r = step(engine, input.subspan(consumed), room);
      if (!r) return {r.error(), r.message()};
      consumed += r->consumed;
      if (probing && r->produced != 0) {
        out.resize(std::max(grownSize(out.size(), consumed, input.size(), cap), produced + 1));
        out[produced] = probe[0];
      }
      produced += r->produced;
      if (r->ended) {
        // The engine's count: a raw stream's end may come after taking a
        // few bytes that follow it.
        if (engine.total_in() != input.size()) {
          return {make_error_code(errc::data_error), TEXT_TRAILING};
        }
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

}  // namespace

result<Bytes> compress(std::span<const std::byte> input, const compress_options& options,
                       std::nothrow_t) noexcept {
  result<compressor> engine = compressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runWhole(*engine, input, compressGuess(input.size(), options), UINT64_MAX,
                  [](compressor& c, std::span<const std::byte> in, std::span<std::byte> out) {
                    return c.step(in, out, flush::finish, std::nothrow);
                  });
}

Bytes compress(std::span<const std::byte> input, const compress_options& options) {
  result<Bytes> out = compress(input, options, std::nothrow);
  if (!out) outcomeThrow(outcomeOf(static_cast<errc>(out.error().value()), out.message()));
  return std::move(out).value();
}

result<Bytes> decompress(std::span<const std::byte> input, const decompress_options& options,
                         std::nothrow_t) noexcept {
  result<decompressor> engine = decompressor::make(options, std::nothrow);
  if (!engine) return {engine.error(), engine.message()};
  return runWhole(*engine, input, decompressGuess(input, options), options.limit,
                  [](decompressor& d, std::span<const std::byte> in, std::span<std::byte> out) {
                    return d.step(in, out, std::nothrow);
                  });
}

Bytes decompress(std::span<const std::byte> input, const decompress_options& options) {
  result<Bytes> out = decompress(input, options, std::nothrow);
  if (!out) outcomeThrow(outcomeOf(static_cast<errc>(out.error().value()), out.message()));
  return std::move(out).value();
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

}  // namespace plim
