// Adler-32 of RFC 1950: s1 is 1 plus the sum of the bytes, s2 the sum of
// the successive s1 values, both modulo 65521.
//
// The modulus is the expensive part, so it is taken once per run of
// ADLER_BLOCK bytes: 5552 is the longest run for which s2 cannot overflow 32
// bits even when both halves start at 65535 (65535 + 5552 * 65535 +
// 255 * 5552 * 5553 / 2 < 2^32).
//
// Within a run, the word loop takes 64 bytes per step as eight 64-bit
// little-endian words, each split into its even and odd bytes as
// four 16-bit lanes ("SIMD within a register").  Per word it only adds: the
// lanes into running lane sums, and the running sums before the word into
// prefix sums, which count each byte once for every word after it.  At the
// end of the step, multiplications by constants with 16-bit fields add up
// the lanes, each by its in-word weight (8 - position), in the top field:
//
//   s2 += 64 * s1 + 8 * prefixes + sum over lanes of weight * lane sum
//   s1 += sum over lanes of the lane sums
//
// No field can carry into the next: a lane sum is at most 8 * 255, a prefix
// lane 28 * 255, and no product field exceeds 65535.  The rest of a run goes
// sixteen bytes per step, unrolled, then one at a time.
//
// That is the portable code; adler32Update runs the fastest variant the
// processor has (see checksum_variants.h), chosen on its first call and
// kept in an atomic pointer, as crc32Update does.
#include <atomic>
#include <bit>

#include "checksum/checksum.h"
#include "checksum/checksum_variants.h"
#include "frame/compiler.h"
#include "plim.h"

namespace plim {

inline constexpr std::uint32_t ADLER_MODULUS = 65521;
inline constexpr std::size_t ADLER_BLOCK = 5552;

namespace {

constexpr std::uint64_t LANE_BYTES = 0x00FF00FF00FF00FFull;
// Fields (low to high) c0..c3; (x * c) >> 48 is x0 c3 + x1 c2 + x2 c1 + x3 c0.
constexpr std::uint64_t fields(std::uint64_t c0, std::uint64_t c1, std::uint64_t c2,
                               std::uint64_t c3) {
  return c0 | (c1 << 16) | (c2 << 32) | (c3 << 48);
}
constexpr std::uint64_t LANE_SUM = fields(1, 1, 1, 1);
constexpr std::uint64_t EVEN_WEIGHTS = fields(2, 4, 6, 8);  // bytes 0, 2, 4, 6
constexpr std::uint64_t ODD_WEIGHTS = fields(1, 3, 5, 7);   // bytes 1, 3, 5, 7

static_assert(4 * 8 * 255 * 8 < 65536, "a weighted field of the lane sums fits 16 bits");
static_assert(4 * 2 * 28 * 255 < 65536, "the summed prefix lanes fit 16 bits");

inline void add64Bytes(std::uint32_t& s1, std::uint32_t& s2, const unsigned char* p) {
  std::uint64_t even = 0, odd = 0, even_prefix = 0, odd_prefix = 0;
  for (int j = 0; j < 8; ++j) {
    const std::uint64_t w = load64Little(p + 8 * j);
    even_prefix += even;
    odd_prefix += odd;
    even += w & LANE_BYTES;
    odd += (w >> 8) & LANE_BYTES;
  }
  const auto top = [](std::uint64_t x, std::uint64_t c) {
    return static_cast<std::uint32_t>((x * c) >> 48);
  };
  s2 += 64 * s1 + 8 * top(even_prefix + odd_prefix, LANE_SUM) + top(even, EVEN_WEIGHTS) +
        top(odd, ODD_WEIGHTS);
  s1 += top(even + odd, LANE_SUM);
}

}  // namespace

std::uint32_t adler32Portable(std::uint32_t adler, const unsigned char* p,
                              std::size_t length) noexcept {
  std::uint32_t s1 = adler & 0xFFFF;
  std::uint32_t s2 = (adler >> 16) & 0xFFFF;
  while (length > 0) {
    std::size_t k = length < ADLER_BLOCK ? length : ADLER_BLOCK;
    length -= k;
    for (; k >= 64; k -= 64, p += 64) add64Bytes(s1, s2, p);
    for (; k >= 16; k -= 16, p += 16) {
      // A constant trip count: the compiler unrolls it completely.
      for (int i = 0; i < 16; ++i) {
        s1 += p[i];
        s2 += s1;
      }
    }
    for (; k > 0; --k) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= ADLER_MODULUS;
    s2 %= ADLER_MODULUS;
  }
  return (s2 << 16) | s1;
}

#if PLIM_RUNTIME_DISPATCH

namespace {

std::uint32_t adler32First(std::uint32_t adler, const unsigned char* p,
                           std::size_t length) noexcept;

std::atomic<ChecksumFunction> adler32Chosen{adler32First};

std::uint32_t adler32First(std::uint32_t adler, const unsigned char* p,
                           std::size_t length) noexcept {
  const ChecksumFunction best = checksumBest(adler32Variants);
  adler32Chosen.store(best, std::memory_order_relaxed);
  return best(adler, p, length);
}

}  // namespace

std::uint32_t adler32Update(std::uint32_t adler, const unsigned char* p,
                            std::size_t length) noexcept {
  return adler32Chosen.load(std::memory_order_relaxed)(adler, p, length);
}

const char* adler32VariantInUse() noexcept {
  ChecksumFunction f = adler32Chosen.load(std::memory_order_relaxed);
  if (f == adler32First) f = checksumBest(adler32Variants);
  return checksumName(adler32Variants, f);
}

#else

std::uint32_t adler32Update(std::uint32_t adler, const unsigned char* p,
                            std::size_t length) noexcept {
  return adler32Portable(adler, p, length);
}

const char* adler32VariantInUse() noexcept {
  return adler32Variants[0].name;
}

#endif

}  // namespace plim

extern "C" uint32_t adler32(uint32_t adler, const unsigned char* bytes, uint32_t length) noexcept {
  if (bytes == nullptr) return 1;
  return plim::adler32Update(adler, bytes, length);
}
