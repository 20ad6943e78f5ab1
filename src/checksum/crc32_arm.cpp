// CRC-32 on AArch64: the CRC32 instructions, and folding by 64-bit
// polynomial multiplication (PMULL) on longer buffers.
//
// CRC32X takes the register and eight bytes, one instruction per word, but
// each depends on the one before, so a buffer goes at one word per latency
// of the instruction.  Folding, as crc32_clmul.cpp explains for x86-64 with
// the constants of crc32_fold.h, keeps four independent 128-bit lanes 512
// bits apart, two multiplies and two XORs per lane and 16 bytes, and needs
// no reduction on the way.  At the end the lanes fold into one 128-bit
// state, congruent to the message so far: it is itself a 16-byte message
// with the same remainder, so two CRC32X from a zero register reduce it,
// with no Barrett step, and the instructions take the last 0..15 bytes.
//
// Loads are little-endian (the only byte order these paths are built for:
// AArch64 Linux), as the bit order of the CRC wants.
#include "checksum/checksum_variants.h"

#if PLIM_ARM_DISPATCH

#include <arm_acle.h>
#include <arm_neon.h>

#include "checksum/crc32_fold.h"
#include "frame/compiler.h"

#if defined(__clang__)
#define PLIM_TARGET_CRC __attribute__((target("crc")))
#define PLIM_TARGET_PMULL __attribute__((target("crc,aes")))
#else
#define PLIM_TARGET_CRC __attribute__((target("+crc")))
#define PLIM_TARGET_PMULL __attribute__((target("+crc+crypto")))
#endif

namespace plim {
namespace {

using namespace crcfold;

// One CRC32 instruction, by the width of the bytes it takes: the
// intrinsics of arm_acle.h, or clang's builtins, which its header declares
// only for a baseline with the extension.
#if defined(__clang__)
#define PLIM_CRC_INSTRUCTION(width) __builtin_arm_crc32##width
#else
#define PLIM_CRC_INSTRUCTION(width) __crc32##width
#endif
PLIM_TARGET_CRC PLIM_FORCE_INLINE std::uint32_t crcStep(std::uint32_t r, std::uint64_t v) {
  return PLIM_CRC_INSTRUCTION(d)(r, v);
}
PLIM_TARGET_CRC PLIM_FORCE_INLINE std::uint32_t crcStep(std::uint32_t r, std::uint32_t v) {
  return PLIM_CRC_INSTRUCTION(w)(r, v);
}
PLIM_TARGET_CRC PLIM_FORCE_INLINE std::uint32_t crcStep(std::uint32_t r, std::uint16_t v) {
  return PLIM_CRC_INSTRUCTION(h)(r, v);
}
PLIM_TARGET_CRC PLIM_FORCE_INLINE std::uint32_t crcStep(std::uint32_t r, std::uint8_t v) {
  return PLIM_CRC_INSTRUCTION(b)(r, v);
}

// The register through the bytes of [p, p + length), eight at a time.
PLIM_TARGET_CRC PLIM_FORCE_INLINE std::uint32_t crcWords(std::uint32_t r, const unsigned char* p,
                                                         std::size_t length) {
  for (; length >= 32; length -= 32, p += 32) {
    r = crcStep(r, load64Little(p));
    r = crcStep(r, load64Little(p + 8));
    r = crcStep(r, load64Little(p + 16));
    r = crcStep(r, load64Little(p + 24));
  }
  for (; length >= 8; length -= 8, p += 8) r = crcStep(r, load64Little(p));
  if (length & 4) {
    r = crcStep(r, load32(p));
    p += 4;
  }
  if (length & 2) {
    r = crcStep(r, static_cast<std::uint16_t>(p[0] | p[1] << 8));
    p += 2;
  }
  if (length & 1) r = crcStep(r, std::uint8_t{*p});
  return r;
}

// Below this the folding would not reach its four-lane loop.
constexpr std::size_t PMULL_MIN = 64;

PLIM_TARGET_PMULL PLIM_FORCE_INLINE poly64x2_t constants(FoldConstants k) {
  return vreinterpretq_p64_u64(vcombine_u64(vcreate_u64(k.low), vcreate_u64(k.high)));
}

PLIM_TARGET_PMULL PLIM_FORCE_INLINE uint64x2_t load128(const unsigned char* p) {
  return vreinterpretq_u64_u8(vld1q_u8(p));
}

// a.low * k.low + a.high * k.high, each a carry-less 64 x 64 product.
PLIM_TARGET_PMULL PLIM_FORCE_INLINE uint64x2_t fold(uint64x2_t a, poly64x2_t k) {
  const poly64x2_t lanes = vreinterpretq_p64_u64(a);
  const poly128_t low = vmull_p64(vgetq_lane_p64(lanes, 0), vgetq_lane_p64(k, 0));
  const poly128_t high = vmull_high_p64(lanes, k);
  return veorq_u64(vreinterpretq_u64_p128(low), vreinterpretq_u64_p128(high));
}

}  // namespace

PLIM_TARGET_CRC std::uint32_t crc32Arm(std::uint32_t crc, const unsigned char* p,
                                       std::size_t length) noexcept {
  return ~crcWords(~crc, p, length);
}

PLIM_TARGET_PMULL std::uint32_t crc32Pmull(std::uint32_t crc, const unsigned char* p,
                                           std::size_t length) noexcept {
  if (length < PMULL_MIN) return ~crcWords(~crc, p, length);
  const uint64x2_t initial = vcombine_u64(vcreate_u64(~crc), vcreate_u64(0));
  uint64x2_t a0 = veorq_u64(load128(p), initial);
  uint64x2_t a1 = load128(p + 16);
  uint64x2_t a2 = load128(p + 32);
  uint64x2_t a3 = load128(p + 48);
  p += 64;
  length -= 64;
  const poly64x2_t k512 = constants(FOLD_512);
  for (; length >= 64; length -= 64, p += 64) {
    a0 = veorq_u64(fold(a0, k512), load128(p));
    a1 = veorq_u64(fold(a1, k512), load128(p + 16));
    a2 = veorq_u64(fold(a2, k512), load128(p + 32));
    a3 = veorq_u64(fold(a3, k512), load128(p + 48));
  }
  const poly64x2_t k128 = constants(FOLD_128);
  uint64x2_t a = veorq_u64(veorq_u64(fold(a0, constants(FOLD_384)), fold(a1, constants(FOLD_256))),
                           veorq_u64(fold(a2, k128), a3));
  for (; length >= 16; length -= 16, p += 16) a = veorq_u64(fold(a, k128), load128(p));
  std::uint32_t r = crcStep(0u, vgetq_lane_u64(a, 0));
  r = crcStep(r, vgetq_lane_u64(a, 1));
  return ~crcWords(r, p, length);
}

}  // namespace plim

#endif
