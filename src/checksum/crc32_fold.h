// The constants of CRC-32 by carry-less multiplication, shared by the
// processors' folding code (crc32_clmul.cpp, crc32_arm.cpp), computed at
// compile time from the polynomial.
//
// Representation.  A 64-bit lane v stands for poly64(v) = sum v_j x^(63-j),
// a 128-bit register for poly64(low) * x^64 + poly64(high): bytes loaded
// little-endian, bit 0 of byte 0 the x^127 term, the reflected order the
// byte-wise CRC uses.  Multiplying two lanes gives a register for
// x * poly64(a) * poly64(b): reflection shifts by one, so a constant meant
// to multiply by x^k mod P is stored as reverse64(x^(k-1) mod P).
#pragma once

#include <cstdint>

namespace plim::crcfold {

// P(x) = x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 +
// x^5 + x^4 + x^2 + x + 1, bit i the coefficient of x^i.
inline constexpr std::uint64_t CRC_GENERATOR = 0x104C11DB7u;

// x^k mod P, bit i the coefficient of x^i.
constexpr std::uint64_t xPowerMod(unsigned k) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r >> 32) r ^= CRC_GENERATOR;
  }
  return r;
}

constexpr std::uint64_t reverse64(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// The lane multiplier for "times x^k mod P".
constexpr std::uint64_t timesXPower(unsigned k) {
  return reverse64(xPowerMod(k - 1));
}

struct FoldConstants {
  std::uint64_t low;   // multiplies the low lane (the earlier bytes)
  std::uint64_t high;  // multiplies the high lane
};

// Moves a 128-bit block forward by `bits`.
constexpr FoldConstants foldDistance(unsigned bits) {
  return {timesXPower(bits + 64), timesXPower(bits)};
}

inline constexpr FoldConstants FOLD_128 = foldDistance(128);
inline constexpr FoldConstants FOLD_256 = foldDistance(256);
inline constexpr FoldConstants FOLD_384 = foldDistance(384);
inline constexpr FoldConstants FOLD_512 = foldDistance(512);
inline constexpr FoldConstants FOLD_768 = foldDistance(768);
inline constexpr FoldConstants FOLD_1024 = foldDistance(1024);

static_assert(xPowerMod(32) == (CRC_GENERATOR & 0xFFFFFFFFu));

}  // namespace plim::crcfold
