// The most compress() and compress_into() can write for an input size and
// settings, derived from how the engine cuts and codes its blocks, so that
// a buffer of that size never fails for want of room.
//
// Level 0 writes stored blocks, each at most 5 bytes over its data (3
// header bits, padding, LEN and NLEN), and each but the last at least
// `storedBlock` bytes long.  The other levels end a block when its symbol
// buffer is full, so every block but the last covers at least
// literal_capacity - 1 bytes.  A block is written stored when that is no
// longer than coded, so at most 5 bytes over its data -- except when its
// start has left the window (it covers at least the window less the
// lookahead), which forces the coded form: fixed codes spend at most one
// bit over 8 per symbol (a 9-bit literal, or a 3-byte match in 25 bits;
// every longer match costs less than its bytes), and dynamic codes are
// chosen only when shorter.  Each block also gets a byte for the bits of
// the block before, and the stream two for its end.
#include <algorithm>
#include <cstdint>

#include "common/gzip_member.h"
#include "compress/compressor_state.h"
#include "plim.hpp"

namespace plim {

namespace {

// The engine's window buffer is never under 512 bytes, whatever
// window_bits says (8 gets 9's room).
inline constexpr unsigned SPAN_BITS_MIN = 9;
inline constexpr std::uint64_t BLOCK_OVERHEAD = 6;
inline constexpr std::uint64_t STREAM_OVERHEAD = 8;

std::uint64_t wrapperSize(const compress_options& o) noexcept {
  switch (o.format) {
    case format::raw:
      return 0;
    case format::wrapped:
      return 2 + (o.dictionary.empty() ? 0 : 4) + 4;
    default:
      return gzipHeaderSize(o) + GZIP_TRAILER_SIZE;
  }
}

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) noexcept {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

PLIM_CXX_ABI_BEGIN

std::size_t compress_bound(std::size_t size, const compress_options& options) noexcept {
  // Settings out of range are refused by compress(); here they take the
  // most expansive of their neighbours, so the bound still holds.
  const unsigned window_bits = static_cast<unsigned>(std::clamp(options.window_bits, 8, 15));
  const unsigned memory_level = static_cast<unsigned>(std::clamp(options.memory_level, 1, 9));
  const std::uint64_t span = std::uint64_t{1} << std::max(window_bits, SPAN_BITS_MIN);
  const std::uint64_t literals = std::uint64_t{1} << (memory_level + 6);
  const std::uint64_t n = size;
  // The bound is under 1.2 times the input: past this it cannot be
  // computed, let alone allocated.
  if (n > UINT64_MAX / 4) return SIZE_MAX;
  std::uint64_t bound = n + STREAM_OVERHEAD + wrapperSize(options);
  if (options.level == 0) {
    const std::uint64_t stored_block =
        std::min({span - LOOKAHEAD_MIN, 4 * literals - 7, std::uint64_t{65535}});
    bound += BLOCK_OVERHEAD * (ceilDiv(n, stored_block) + 1);
  } else {
    bound += BLOCK_OVERHEAD * (ceilDiv(n, literals - 1) + 1);
    // The forced coded blocks: at most one bit per symbol, a block's
    // symbols at most literals - 1, its bytes at least the window less the
    // lookahead.
    const std::uint64_t forced_min = span - LOOKAHEAD_MIN;
    const std::uint64_t forced = n / forced_min;
    bound += std::min(ceilDiv(n, 8), forced * ceilDiv(literals - 1, 8));
  }
  return bound > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bound);
}

PLIM_CXX_ABI_END

}  // namespace plim
