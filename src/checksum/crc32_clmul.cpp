// CRC-32 by carry-less multiplication, for x86-64 with PCLMULQDQ (and the
// 256-bit VPCLMULQDQ).
//
// The CRC of a message M is M(x) * x^32 mod P(x) over GF(2), with the
// running register XORed into the first four bytes.  Loaded little-endian,
// a 16-byte block is a polynomial of degree below 128 whose first bit (bit 0
// of byte 0) is the x^127 term: the same reflected order the byte-wise CRC
// uses.  Only the remainder mod P matters, so the state is any 128-bit
// polynomial congruent to the message so far:
//
//   fold:    A * x^d + B  ==  A_h * (x^(d+64) mod P) + A_l * (x^d mod P) + B
//
// where A = A_h * x^64 + A_l (A_h is the first eight bytes, the register's
// low lane, the reflected order putting them at the top).  Each product is
// one carry-less multiply of 64 by 32 bits, so a block is folded into one d
// bits later with two multiplies and two XORs, and no reduction at all.
// Four lanes (eight in the 256-bit form, two per register) d = 512 (1024)
// bits apart fold independently, which hides the multiplier's latency; at
// the end the lanes fold into one, the last partial block is merged by a
// byte shuffle, and the 128-bit state is reduced to 96, then 64 bits and
// finally to the 32-bit remainder by Barrett reduction.
//
// The constants and their representation are those of crc32_fold.h.
//
// Every function reads only inside [p, p + length): the partial last block
// is loaded as the 16 bytes ending at the buffer's end, and the code below
// 16 bytes is the portable one.
#include "checksum/checksum_variants.h"

#if PLIM_X86_DISPATCH

#include <immintrin.h>

#include "checksum/crc32_fold.h"
#include "frame/compiler.h"

#define PLIM_TARGET_CLMUL __attribute__((target("pclmul,sse4.1,ssse3")))
#define PLIM_TARGET_VCLMUL __attribute__((target("vpclmulqdq,pclmul,avx2,sse4.1,ssse3")))

namespace plim {
namespace {

using namespace crcfold;

// floor(x^64 / P), the Barrett quotient, bit i the coefficient of x^i.
constexpr std::uint64_t barrettQuotient() {
  std::uint64_t r = 0, q = 0;
  for (int d = 64; d >= 0; --d) {
    r = (r << 1) | (d == 64 ? 1 : 0);
    q <<= 1;
    if (r >> 32) {
      r ^= CRC_GENERATOR;
      q |= 1;
    }
  }
  return q;
}

// 128 -> 96 bits: the low lane times x^96, the high lane times x^32 (a shift).
constexpr std::uint64_t REDUCE_96 = timesXPower(96);
// 96 -> 64 bits: the top 32 bits times x^64.
constexpr std::uint64_t REDUCE_64 = timesXPower(64);
// Barrett: the quotient placed so the product leaves floor(U / P) in the
// low lane's high half, and the generator as a lane.
constexpr std::uint64_t BARRETT_QUOTIENT = reverse64(barrettQuotient()) >> 31;
constexpr std::uint64_t BARRETT_GENERATOR = reverse64(CRC_GENERATOR);

static_assert(barrettQuotient() >> 32 == 1);

// Byte shuffles for shifting a register by 0..16 bytes: 16 bytes loaded at
// offset n shift left by 16 - n, at offset 16 + n shift right by n; 0x80
// clears a byte.
alignas(16) constexpr unsigned char SHIFT_TABLE[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

PLIM_TARGET_CLMUL PLIM_FORCE_INLINE __m128i constants(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

PLIM_TARGET_CLMUL PLIM_FORCE_INLINE __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

PLIM_TARGET_CLMUL PLIM_FORCE_INLINE __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// The remainder of the 128-bit state times x^32, as the CRC register.
PLIM_TARGET_CLMUL PLIM_FORCE_INLINE std::uint32_t reduce(__m128i a) {
  const __m128i k =
      _mm_set_epi64x(static_cast<long long>(REDUCE_64), static_cast<long long>(REDUCE_96));
  const __m128i b = _mm_set_epi64x(static_cast<long long>(BARRETT_GENERATOR),
                                   static_cast<long long>(BARRETT_QUOTIENT));
  // t: 96 bits, in bits 32..127.
  const __m128i t =
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_slli_si128(_mm_srli_si128(a, 8), 4));
  // u: 64 bits, in the high lane.
  const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(t, k, 0x10), t);
  // q = floor(u / P) in the low lane, then u + q * P, whose top half is 0.
  const __m128i q = _mm_clmulepi64_si128(_mm_slli_epi64(u, 32), b, 0x01);
  const __m128i qp = _mm_clmulepi64_si128(q, b, 0x10);
  const __m128i r = _mm_xor_si128(u, _mm_slli_epi64(qp, 1));
  return static_cast<std::uint32_t>(_mm_extract_epi32(r, 3));
}

// From one 128-bit state over the bytes before p, with at least 16 bytes
// before p in the buffer: the rest, then the final register.
PLIM_TARGET_CLMUL PLIM_FORCE_INLINE std::uint32_t finish(__m128i a, const unsigned char* p,
                                                         std::size_t length) {
  const __m128i k128 = constants(FOLD_128);
  for (; length >= 16; length -= 16, p += 16) a = _mm_xor_si128(fold(a, k128), load128(p));
  if (length > 0) {
    // The state's first `length` bytes move out as a block of their own; the
    // rest, followed by the last `length` input bytes, form the next block.
    const __m128i left = load128(SHIFT_TABLE + length);
    const __m128i right = load128(SHIFT_TABLE + 16 + length);
    const __m128i last = load128(p + length - 16);
    const __m128i head = _mm_shuffle_epi8(a, left);
    const __m128i tail = _mm_blendv_epi8(_mm_shuffle_epi8(a, right), last, right);
    a = _mm_xor_si128(fold(head, k128), tail);
  }
  return reduce(a);
}

}  // namespace

PLIM_TARGET_CLMUL std::uint32_t crc32Clmul(std::uint32_t crc, const unsigned char* p,
                                           std::size_t length) noexcept {
  if (length < 16) return crc32Portable(crc, p, length);
  const __m128i initial = _mm_cvtsi32_si128(static_cast<int>(~crc));
  __m128i a;
  if (length >= 64) {
    __m128i a0 = _mm_xor_si128(load128(p), initial);
    __m128i a1 = load128(p + 16);
    __m128i a2 = load128(p + 32);
    __m128i a3 = load128(p + 48);
    p += 64;
    length -= 64;
    const __m128i k512 = constants(FOLD_512);
    for (; length >= 64; length -= 64, p += 64) {
      a0 = _mm_xor_si128(fold(a0, k512), load128(p));
      a1 = _mm_xor_si128(fold(a1, k512), load128(p + 16));
      a2 = _mm_xor_si128(fold(a2, k512), load128(p + 32));
      a3 = _mm_xor_si128(fold(a3, k512), load128(p + 48));
    }
    a = _mm_xor_si128(_mm_xor_si128(fold(a0, constants(FOLD_384)), fold(a1, constants(FOLD_256))),
                      _mm_xor_si128(fold(a2, constants(FOLD_128)), a3));
  } else {
    a = _mm_xor_si128(load128(p), initial);
    p += 16;
    length -= 16;
  }
  return ~finish(a, p, length);
}

namespace {

PLIM_TARGET_VCLMUL PLIM_FORCE_INLINE __m256i constants256(FoldConstants k) {
  return _mm256_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low),
                           static_cast<long long>(k.high), static_cast<long long>(k.low));
}

PLIM_TARGET_VCLMUL PLIM_FORCE_INLINE __m256i load256(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PLIM_TARGET_VCLMUL PLIM_FORCE_INLINE __m256i fold256(__m256i a, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00),
                          _mm256_clmulepi64_epi128(a, k, 0x11));
}

// Below this the 128-bit lanes are as fast: the 256-bit loop needs 128
// bytes to start and leaves up to 127 for the narrow code.
constexpr std::size_t VCLMUL_MIN = 256;

}  // namespace

PLIM_TARGET_VCLMUL std::uint32_t crc32Vclmul(std::uint32_t crc, const unsigned char* p,
                                             std::size_t length) noexcept {
  if (length < VCLMUL_MIN) return crc32Clmul(crc, p, length);
  const __m256i initial = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m256i a0 = _mm256_xor_si256(load256(p), initial);
  __m256i a1 = load256(p + 32);
  __m256i a2 = load256(p + 64);
  __m256i a3 = load256(p + 96);
  p += 128;
  length -= 128;
  const __m256i k1024 = constants256(FOLD_1024);
  for (; length >= 128; length -= 128, p += 128) {
    a0 = _mm256_xor_si256(fold256(a0, k1024), load256(p));
    a1 = _mm256_xor_si256(fold256(a1, k1024), load256(p + 32));
    a2 = _mm256_xor_si256(fold256(a2, k1024), load256(p + 64));
    a3 = _mm256_xor_si256(fold256(a3, k1024), load256(p + 96));
  }
  const __m256i a = _mm256_xor_si256(
      _mm256_xor_si256(fold256(a0, constants256(FOLD_768)), fold256(a1, constants256(FOLD_512))),
      _mm256_xor_si256(fold256(a2, constants256(FOLD_256)), a3));
  const __m128i b = _mm_xor_si128(fold(_mm256_castsi256_si128(a), constants(FOLD_128)),
                                  _mm256_extracti128_si256(a, 1));
  return ~finish(b, p, length);
}

}  // namespace plim

#endif
