// Joining checksums of pieces: the CRC-32 or Adler-32 of A followed by B
// from the checksums of A and of B and the length of B, without the bytes.
// What the parallel decoder needs to verify a stream whose pieces were
// checked on different threads.
//
// CRC-32.  The register is the remainder of the message polynomial, and
// appending n bytes of B multiplies A's remainder by x^(8n) before B's own
// remainder is added (the initial and final complements cancel between the
// two terms).  x^(8n) mod P is built by squaring: x^(2^k) for k = 3 .. 66
// is a constant table, and n's bits pick which of them to multiply.  All
// polynomials here are reflected, as the register is: bit 31 holds x^0.
//
// Adler-32.  s1 of A then B is s1(A) + s1(B) - 1 (each counts the initial
// 1); s2 adds, for each byte of B, the part of s1 that A brought: n times
// s1(A) - 1.
#include <array>

#include "checksum/checksum.h"

namespace plim {

namespace {

inline constexpr std::uint32_t CRC_POLYNOMIAL = 0xEDB88320u;
inline constexpr std::uint32_t ADLER_BASE = 65521;

// a * b modulo P, reflected.
constexpr std::uint32_t crcMultiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ CRC_POLYNOMIAL : b >> 1;
  }
  return product;
}

// powers[k] = x^(2^k) mod P, k = 0 .. 63.
constexpr std::array<std::uint32_t, 64> crcMakePowers() {
  std::array<std::uint32_t, 64> t{};
  t[0] = 1u << 30;  // x^1
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = crcMultiply(t[k - 1], t[k - 1]);
  return t;
}

inline constexpr std::array<std::uint32_t, 64> crcPowers = crcMakePowers();
static_assert(crcPowers[1] == 1u << 29, "x^2");
static_assert(crcMultiply(1u << 31, 0x12345678u) == 0x12345678u, "x^0 is the unit");

// x^(8n) mod P.
std::uint32_t crcShiftFor(std::uint64_t n) {
  std::uint32_t r = 1u << 31;
  for (std::size_t k = 3; n != 0 && k < crcPowers.size(); ++k, n >>= 1) {
    if (n & 1) r = crcMultiply(r, crcPowers[k]);
  }
  return r;
}

}  // namespace

std::uint32_t crc32Combine(std::uint32_t crc_a, std::uint32_t crc_b,
                           std::uint64_t length_b) noexcept {
  return crcMultiply(crcShiftFor(length_b), crc_a) ^ crc_b;
}

std::uint32_t adler32Combine(std::uint32_t adler_a, std::uint32_t adler_b,
                             std::uint64_t length_b) noexcept {
  // In 32-bit words only, which every processor divides by itself: the
  // length reduced by its halves (2^32 is 225 modulo the base), then
  // every product below 65521^2 + 2^17, under 2^32.
  constexpr std::uint32_t TWO_TO_32 = 225;
  static_assert((std::uint64_t{1} << 32) % ADLER_BASE == TWO_TO_32);
  const auto high = static_cast<std::uint32_t>(length_b >> 32);
  const auto low = static_cast<std::uint32_t>(length_b);
  const std::uint32_t n = (high % ADLER_BASE * TWO_TO_32 + low % ADLER_BASE) % ADLER_BASE;
  const std::uint32_t a1 = adler_a & 0xFFFF;
  const std::uint32_t b1 = adler_a >> 16;
  const std::uint32_t a2 = adler_b & 0xFFFF;
  const std::uint32_t b2 = adler_b >> 16;
  const std::uint32_t s1 = (a1 + a2 + ADLER_BASE - 1) % ADLER_BASE;
  const std::uint32_t s2 = (b1 + b2 + n * ((a1 + ADLER_BASE - 1) % ADLER_BASE)) % ADLER_BASE;
  return s2 << 16 | s1;
}

}  // namespace plim
