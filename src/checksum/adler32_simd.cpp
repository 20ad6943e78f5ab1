// Adler-32 over 16- and 32-byte registers, for x86-64 with SSSE3 or AVX2.
//
// Over a run of n bytes b_0 .. b_(n-1) the sums move as
//
//   s1' = s1 + sum b_i,    s2' = s2 + n * s1 + sum (n - i) * b_i,
//
// so a run splits into groups of G bytes (64 for AVX2, 32 for SSSE3) whose
// weighted sums are independent of each other:
//
//   s2' = s2 + n * s1 + G * sum_k prefix_k + sum_k sum_i (G - i) * b_(kG+i)
//
// where prefix_k is the byte sum of the groups before group k.  Per group
// the code needs a byte sum (PSADBW against zero, into 64-bit lanes), the
// running total of those sums (one add), and the weighted sum (PMADDUBSW by
// the weights G .. 1, then PMADDWD by ones into 32-bit lanes).  The scalar
// sums are folded in and reduced mod 65521 once per block of
// ADLER_SIMD_BLOCK bytes, in 64-bit arithmetic.
//
// Overflow: a PMADDUBSW pair is at most 255 * (G + G - 1) = 32385 for
// G = 64, below the signed 16-bit limit; a 32-bit lane of the weighted sum
// grows by at most 2 * (32385 + 16065) per group; the byte sums and their
// running total live in 64-bit lanes.  The static_asserts below check that
// a block cannot overflow.
#include "checksum/checksum_variants.h"

#if PLIM_X86_DISPATCH

#include <immintrin.h>

#include "frame/compiler.h"

#define PLIM_TARGET_SSSE3 __attribute__((target("ssse3")))
#define PLIM_TARGET_AVX2 __attribute__((target("avx2")))

namespace plim {
namespace {

constexpr std::uint64_t ADLER_MODULUS = 65521;

// Bytes between reductions: long enough that the horizontal sums and the
// two divisions cost nothing, short enough that no lane can overflow.
constexpr std::size_t ADLER_SIMD_BLOCK = 1u << 15;

// The largest growth of one 32-bit weighted-sum lane per group of 2 * W
// bytes, W the register width: two weights pairs of each half.
constexpr std::uint64_t weightedLaneGrowth(std::uint64_t w) {
  return 2 * 255 * ((2 * w) + (2 * w - 1)) + 2 * 255 * (w + (w - 1));
}
static_assert(255 * (64 + 63) <= 32767, "a PMADDUBSW pair stays below the signed 16-bit limit");
static_assert(ADLER_SIMD_BLOCK / 64 * weightedLaneGrowth(32) < (1ull << 32));
static_assert(ADLER_SIMD_BLOCK / 32 * weightedLaneGrowth(16) < (1ull << 32));
static_assert(ADLER_SIMD_BLOCK % 64 == 0);

// The sums of one block, before reduction.
struct BlockSums {
  std::uint64_t bytes;     // sum of the bytes
  std::uint64_t prefixes;  // sum over groups of the bytes before the group
  std::uint64_t weighted;  // sum over groups of the weighted in-group sums
};

PLIM_FORCE_INLINE void addBlock(std::uint32_t& s1, std::uint32_t& s2, std::size_t n,
                                std::uint64_t group, const BlockSums& sums) {
  const std::uint64_t a = s1 + sums.bytes;
  const std::uint64_t b =
      s2 + n * static_cast<std::uint64_t>(s1) + group * sums.prefixes + sums.weighted;
  s1 = static_cast<std::uint32_t>(a % ADLER_MODULUS);
  s2 = static_cast<std::uint32_t>(b % ADLER_MODULUS);
}

PLIM_TARGET_SSSE3 PLIM_FORCE_INLINE std::uint64_t sum64x2(__m128i v) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

PLIM_TARGET_SSSE3 PLIM_FORCE_INLINE std::uint64_t sum32x4(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  return sum64x2(_mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero)));
}

PLIM_TARGET_SSSE3 BlockSums blockSsse3(const unsigned char* p, std::size_t groups) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i w_high =
      _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w_low = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m128i bytes = zero, prefixes = zero, weighted = zero;
  for (; groups > 0; --groups, p += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    prefixes = _mm_add_epi64(prefixes, bytes);
    bytes = _mm_add_epi64(bytes, _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(a, w_high), ones));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(b, w_low), ones));
  }
  return {sum64x2(bytes), sum64x2(prefixes), sum32x4(weighted)};
}

PLIM_TARGET_AVX2 PLIM_FORCE_INLINE std::uint64_t sum64x4(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

PLIM_TARGET_AVX2 PLIM_FORCE_INLINE std::uint64_t sum32x8(__m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  return sum64x4(_mm256_add_epi64(_mm256_unpacklo_epi32(v, zero), _mm256_unpackhi_epi32(v, zero)));
}

PLIM_TARGET_AVX2 BlockSums blockAvx2(const unsigned char* p, std::size_t groups) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i w_high =
      _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                       45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m256i w_low = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                                         17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i bytes = zero, prefixes = zero, weighted = zero;
  for (; groups > 0; --groups, p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    prefixes = _mm256_add_epi64(prefixes, bytes);
    bytes = _mm256_add_epi64(bytes,
                             _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero)));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(a, w_high), ones));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(b, w_low), ones));
  }
  return {sum64x4(bytes), sum64x4(prefixes), sum32x8(weighted)};
}

// Runs blocks of whole groups, then leaves the last partial group to the
// portable code.
template <std::size_t GROUP, BlockSums (*Block)(const unsigned char*, std::size_t)>
PLIM_FORCE_INLINE std::uint32_t adlerGroups(std::uint32_t adler, const unsigned char* p,
                                            std::size_t length) {
  std::uint32_t s1 = adler & 0xFFFF;
  std::uint32_t s2 = adler >> 16;
  while (length >= GROUP) {
    const std::size_t n = (length < ADLER_SIMD_BLOCK ? length : ADLER_SIMD_BLOCK) / GROUP * GROUP;
    addBlock(s1, s2, n, GROUP, Block(p, n / GROUP));
    p += n;
    length -= n;
  }
  return adler32Portable((s2 << 16) | s1, p, length);
}

}  // namespace

std::uint32_t adler32Ssse3(std::uint32_t adler, const unsigned char* p,
                           std::size_t length) noexcept {
  return adlerGroups<32, blockSsse3>(adler, p, length);
}

std::uint32_t adler32Avx2(std::uint32_t adler, const unsigned char* p,
                          std::size_t length) noexcept {
  return adlerGroups<64, blockAvx2>(adler, p, length);
}

}  // namespace plim

#endif
