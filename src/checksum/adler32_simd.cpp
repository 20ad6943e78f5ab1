// Adler-32 over 16- and 32-byte registers, for x86-64 with SSSE3 or AVX2.
//
// Over a run of n bytes b_0 .. b_(n-1) the sums move as
//
//   s1' = s1 + sum b_i,    s2' = s2 + n * s1 + sum (n - i) * b_i.
//
// The run is read in groups of two registers, G = 2W bytes (W = 16 or 32),
// and the weight n - i of a byte splits into parts that cost almost nothing
// to gather:
//
//   n - i  =  G * (groups after its group)           "prefixes"
//          +  8 * (8-byte pieces after its piece, within the group)
//          +  (8 - i mod 8)                           the in-piece weight
//
// Per group, PSADBW against zero sums each 8-byte piece into a 64-bit lane,
// which gives s1 and, added to a running total once per group, the first
// part.  PMADDUBSW by the repeating weights 8 .. 1 gives the last part as
// 16-bit pair sums, small enough (at most 2 * 255 * 15 per group and lane)
// to add up four groups before PMADDWD widens them to 32 bits.  The middle
// part depends only on a lane's place in the group, so it is taken once per
// block from the per-lane byte totals.  The scalar sums absorb a block and
// are reduced mod 65521 once per ADLER_SIMD_BLOCK bytes, in 64-bit
// arithmetic.
//
// That leaves per group two sums, two multiply-adds and six vector adds,
// which is what bounds the loop: the processor's vector ports, not memory.
#include "checksum/checksum_variants.h"

#if PLIM_X86_DISPATCH

#include <immintrin.h>

#include "frame/compiler.h"

#define PLIM_TARGET_SSSE3 __attribute__((target("ssse3")))
#define PLIM_TARGET_AVX2 __attribute__((target("avx2,ssse3")))

namespace plim {
namespace {

constexpr std::uint64_t ADLER_MODULUS = 65521;

// Bytes between reductions: long enough that the horizontal sums and the
// two divisions cost nothing, short enough that no 32-bit lane overflows.
constexpr std::size_t ADLER_SIMD_BLOCK = 1u << 18;

// Groups whose 16-bit in-piece sums are added before widening.
constexpr std::size_t ADLER_NARROW_GROUPS = 4;

// A 16-bit lane grows by two PMADDUBSW pairs of at most 255 * (8 + 7) per
// group; a 32-bit lane by two 16-bit lanes per group.
constexpr std::uint64_t ADLER_PAIR_MAX = 255 * (8 + 7);
static_assert(ADLER_NARROW_GROUPS * 2 * ADLER_PAIR_MAX <= 32767);
static_assert(ADLER_SIMD_BLOCK / 32 * 2 * (2 * ADLER_PAIR_MAX) < (1ull << 32));
static_assert(ADLER_SIMD_BLOCK % 64 == 0);

// A block's sums, before reduction.
struct BlockSums {
  std::uint64_t bytes;     // sum of the bytes
  std::uint64_t weighted;  // sum of (n - i) * b_i
};

// The running sums between blocks, reduced after each.  Before the first
// they may be larger: the caller's halves go up to 65535 and the alignment
// head adds to them unreduced; 64 bits hold any of that.
struct AdlerSums {
  std::uint64_t s1, s2;
};

PLIM_FORCE_INLINE void addBlock(AdlerSums& s, std::size_t n, const BlockSums& sums) {
  const std::uint64_t a = s.s1 + sums.bytes;
  const std::uint64_t b = s.s2 + n * s.s1 + sums.weighted;
  s.s1 = a % ADLER_MODULUS;
  s.s2 = b % ADLER_MODULUS;
}

// The middle part of the weights and the totals, from the per-lane sums:
// lane l of `all` holds piece l of the first register plus piece l of the
// second, `first` piece l of the first register only.  LANES pieces per
// register, so piece l has 2 * LANES - 1 - l pieces after it in its group
// if in the first register, LANES - 1 - l if in the second.
template <std::size_t LANES>
BlockSums finishBlock(const std::uint64_t (&all)[LANES], const std::uint64_t (&first)[LANES],
                      std::uint64_t prefixes, std::uint64_t in_piece) {
  BlockSums sums{0, 16 * LANES * prefixes + in_piece};
  for (std::size_t l = 0; l < LANES; ++l) {
    sums.bytes += all[l];
    sums.weighted += 8 * (LANES - 1 - l) * all[l] + 8 * LANES * first[l];
  }
  return sums;
}

PLIM_TARGET_SSSE3 BlockSums blockSsse3(const unsigned char* p, std::size_t groups) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i weights = _mm_setr_epi8(8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1);
  __m128i all = zero, first = zero, prefixes = zero, in_piece = zero;
  while (groups > 0) {
    std::size_t k = groups < ADLER_NARROW_GROUPS ? groups : ADLER_NARROW_GROUPS;
    groups -= k;
    __m128i narrow = zero;
    for (; k > 0; --k, p += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i sa = _mm_sad_epu8(a, zero);
      prefixes = _mm_add_epi64(prefixes, all);
      all = _mm_add_epi64(all, _mm_add_epi64(sa, _mm_sad_epu8(b, zero)));
      first = _mm_add_epi64(first, sa);
      narrow = _mm_add_epi16(
          narrow, _mm_add_epi16(_mm_maddubs_epi16(a, weights), _mm_maddubs_epi16(b, weights)));
    }
    in_piece = _mm_add_epi32(in_piece, _mm_madd_epi16(narrow, ones));
  }
  alignas(16) std::uint64_t all_lanes[2], first_lanes[2], prefix_lanes[2], piece_lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(all_lanes), all);
  _mm_store_si128(reinterpret_cast<__m128i*>(first_lanes), first);
  _mm_store_si128(reinterpret_cast<__m128i*>(prefix_lanes), prefixes);
  // The four 32-bit lanes, widened in pairs.
  _mm_store_si128(
      reinterpret_cast<__m128i*>(piece_lanes),
      _mm_add_epi64(_mm_unpacklo_epi32(in_piece, zero), _mm_unpackhi_epi32(in_piece, zero)));
  return finishBlock<2>(all_lanes, first_lanes, prefix_lanes[0] + prefix_lanes[1],
                        piece_lanes[0] + piece_lanes[1]);
}

PLIM_TARGET_AVX2 BlockSums blockAvx2(const unsigned char* p, std::size_t groups) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6,
                                           5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i all = zero, first = zero, prefixes = zero, in_piece = zero;
  while (groups > 0) {
    std::size_t k = groups < ADLER_NARROW_GROUPS ? groups : ADLER_NARROW_GROUPS;
    groups -= k;
    __m256i narrow = zero;
    for (; k > 0; --k, p += 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i sa = _mm256_sad_epu8(a, zero);
      prefixes = _mm256_add_epi64(prefixes, all);
      all = _mm256_add_epi64(all, _mm256_add_epi64(sa, _mm256_sad_epu8(b, zero)));
      first = _mm256_add_epi64(first, sa);
      narrow = _mm256_add_epi16(narrow, _mm256_add_epi16(_mm256_maddubs_epi16(a, weights),
                                                         _mm256_maddubs_epi16(b, weights)));
    }
    in_piece = _mm256_add_epi32(in_piece, _mm256_madd_epi16(narrow, ones));
  }
  alignas(32) std::uint64_t all_lanes[4], first_lanes[4], prefix_lanes[4], piece_lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(all_lanes), all);
  _mm256_store_si256(reinterpret_cast<__m256i*>(first_lanes), first);
  _mm256_store_si256(reinterpret_cast<__m256i*>(prefix_lanes), prefixes);
  _mm256_store_si256(reinterpret_cast<__m256i*>(piece_lanes),
                     _mm256_add_epi64(_mm256_unpacklo_epi32(in_piece, zero),
                                      _mm256_unpackhi_epi32(in_piece, zero)));
  return finishBlock<4>(all_lanes, first_lanes,
                        prefix_lanes[0] + prefix_lanes[1] + prefix_lanes[2] + prefix_lanes[3],
                        piece_lanes[0] + piece_lanes[1] + piece_lanes[2] + piece_lanes[3]);
}

// Zeroes bytes h .. 15 of a register when loaded at offset 16 - h.
alignas(16) constexpr unsigned char HEAD_MASKS[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The first h <= 16 of the 16 bytes at p, unreduced: s1 grows by at most
// 16 * 255, s2 by 16 * s1 plus as much again.  With weights 16 .. 1 over
// bytes zeroed past h, each byte weighs 16 - h more than its due h - i.
PLIM_TARGET_SSSE3 inline void add16(AdlerSums& s, const unsigned char* p, std::size_t h = 16) {
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (h < 16)
    v = _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(HEAD_MASKS + 16 - h)));
  const __m128i bytes = _mm_sad_epu8(v, _mm_setzero_si128());
  const __m128i pairs = _mm_madd_epi16(_mm_maddubs_epi16(v, weights), _mm_set1_epi16(1));
  const __m128i quads = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0x4E));
  const __m128i weighted = _mm_add_epi32(quads, _mm_shuffle_epi32(quads, 0xB1));
  const std::uint64_t sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes)) +
                            static_cast<std::uint64_t>(_mm_extract_epi16(bytes, 4));
  s.s2 += h * s.s1 + static_cast<std::uint32_t>(_mm_cvtsi128_si32(weighted)) - (16 - h) * sum;
  s.s1 += sum;
}

// Fewer than 16 bytes, one at a time, unreduced.
PLIM_FORCE_INLINE void addBytes(AdlerSums& s, const unsigned char* p, std::size_t n) {
  for (; n > 0; --n) {
    s.s1 += *p++;
    s.s2 += s.s1;
  }
}

// Runs blocks of whole groups, then what is left in steps of 16 and 1.
template <std::size_t GROUP, BlockSums (*Block)(const unsigned char*, std::size_t)>
PLIM_FORCE_INLINE std::uint32_t adlerGroups(AdlerSums s, const unsigned char* p,
                                            std::size_t length) {
  while (length >= GROUP) {
    const std::size_t n = (length < ADLER_SIMD_BLOCK ? length : ADLER_SIMD_BLOCK) / GROUP * GROUP;
    addBlock(s, n, Block(p, n / GROUP));
    p += n;
    length -= n;
  }
  for (; length >= 16; length -= 16, p += 16) add16(s, p);
  addBytes(s, p, length);
  return static_cast<std::uint32_t>(((s.s2 % ADLER_MODULUS) << 16) | (s.s1 % ADLER_MODULUS));
}

PLIM_FORCE_INLINE AdlerSums split(std::uint32_t adler) {
  return {adler & 0xFFFF, adler >> 16};
}

// From this length on, the AVX2 loop starts at a 32-byte boundary: loads
// across cache lines cost it a tenth, more than the head costs here.
constexpr std::size_t ADLER_ALIGN_MIN = 1024;

}  // namespace

PLIM_TARGET_SSSE3 std::uint32_t adler32Ssse3(std::uint32_t adler, const unsigned char* p,
                                             std::size_t length) noexcept {
  if (length < 16) return adler32Portable(adler, p, length);
  return adlerGroups<32, blockSsse3>(split(adler), p, length);
}

PLIM_TARGET_AVX2 std::uint32_t adler32Avx2(std::uint32_t adler, const unsigned char* p,
                                           std::size_t length) noexcept {
  if (length < 16) return adler32Portable(adler, p, length);
  AdlerSums s = split(adler);
  if (length >= ADLER_ALIGN_MIN) {
    // Up to 31 bytes: the odd ones by a partial step, then maybe 16 more.
    std::size_t head = -reinterpret_cast<std::uintptr_t>(p) & 31;
    length -= head;
    if (head & 15) {
      add16(s, p, head & 15);
      p += head & 15;
    }
    if (head & 16) {
      add16(s, p);
      p += 16;
    }
  }
  return adlerGroups<64, blockAvx2>(s, p, length);
}

}  // namespace plim

#endif
