// Adler-32 over 16-byte Advanced SIMD registers, for AArch64.
//
// Over a run of n bytes b_0 .. b_(n-1) the sums move as
//
//   s1' = s1 + sum b_i,    s2' = s2 + n * s1 + sum (n - i) * b_i.
//
// The run is read in blocks of 32 bytes (two registers).  A byte's weight
// n - i is 32 for every block after its own, which one vector of 32-bit
// lanes gathers: before each block it adds the lane sums of the bytes
// seen so far (UADDLP/UADALP, pairwise widening adds, make those).  The
// rest, 32 - (i mod 32), depends only on the byte's place in its block,
// so each place keeps a 16-bit column sum (UADDW) that is weighted once
// per run, by UMLAL with the constants 32 .. 1.
//
// A run is at most ADLER_NEON_BLOCKS blocks, the longest whose sums fit:
// a column sum stays below 2^16 (173 * 255), and s2, reduced mod 65521
// after each run, cannot pass 2^32 (the bound of the portable code's
// 5552-byte runs).  Every sum is exact modulo 2^32, so the lanes may add
// up in any order.
#include "checksum/checksum_variants.h"

#if PLIM_ARM_DISPATCH

#include <arm_neon.h>

namespace plim {
namespace {

constexpr std::uint32_t ADLER_MODULUS = 65521;
constexpr std::size_t ADLER_NEON_BLOCKS = 5552 / 32;
static_assert(ADLER_NEON_BLOCKS * 255 < 65536, "a column sum fits 16 bits");

alignas(16) constexpr std::uint16_t WEIGHTS[32] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22,
                                                   21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                                   10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

}  // namespace

std::uint32_t adler32Neon(std::uint32_t adler, const unsigned char* p,
                          std::size_t length) noexcept {
  std::uint32_t s1 = adler & 0xFFFF;
  std::uint32_t s2 = (adler >> 16) & 0xFFFF;
  const uint16x8_t w0 = vld1q_u16(WEIGHTS), w1 = vld1q_u16(WEIGHTS + 8);
  const uint16x8_t w2 = vld1q_u16(WEIGHTS + 16), w3 = vld1q_u16(WEIGHTS + 24);
  while (length >= 32) {
    std::size_t blocks = length / 32 < ADLER_NEON_BLOCKS ? length / 32 : ADLER_NEON_BLOCKS;
    length -= blocks * 32;
    s2 += s1 * 32 * static_cast<std::uint32_t>(blocks);
    uint32x4_t sums = vdupq_n_u32(0);     // the bytes so far, in lanes
    uint32x4_t earlier = vdupq_n_u32(0);  // sums before each block, added up
    uint16x8_t c0 = vdupq_n_u16(0), c1 = c0, c2 = c0, c3 = c0;
    do {
      const uint8x16_t a = vld1q_u8(p);
      const uint8x16_t b = vld1q_u8(p + 16);
      earlier = vaddq_u32(earlier, sums);
      sums = vpadalq_u16(sums, vpadalq_u8(vpaddlq_u8(a), b));
      c0 = vaddw_u8(c0, vget_low_u8(a));
      c1 = vaddw_high_u8(c1, a);
      c2 = vaddw_u8(c2, vget_low_u8(b));
      c3 = vaddw_high_u8(c3, b);
      p += 32;
    } while (--blocks != 0);
    uint32x4_t weighted = vshlq_n_u32(earlier, 5);
    weighted = vmlal_u16(weighted, vget_low_u16(c0), vget_low_u16(w0));
    weighted = vmlal_high_u16(weighted, c0, w0);
    weighted = vmlal_u16(weighted, vget_low_u16(c1), vget_low_u16(w1));
    weighted = vmlal_high_u16(weighted, c1, w1);
    weighted = vmlal_u16(weighted, vget_low_u16(c2), vget_low_u16(w2));
    weighted = vmlal_high_u16(weighted, c2, w2);
    weighted = vmlal_u16(weighted, vget_low_u16(c3), vget_low_u16(w3));
    weighted = vmlal_high_u16(weighted, c3, w3);
    s1 += vaddvq_u32(sums);
    s2 += vaddvq_u32(weighted);
    s1 %= ADLER_MODULUS;
    s2 %= ADLER_MODULUS;
  }
  return adler32Portable((s2 << 16) | s1, p, length);
}

}  // namespace plim

#endif
