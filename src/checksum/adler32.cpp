// Adler-32 of RFC 1950: s1 is 1 plus the sum of the bytes, s2 the sum of
// the successive s1 values, both modulo 65521.
//
// The modulus is the expensive part, so it is taken once per run of
// ADLER_BLOCK bytes: 5552 is the longest run for which s2 cannot overflow 32
// bits even when both halves start at 65535 (65535 + 5552 * 65535 +
// 255 * 5552 * 5553 / 2 < 2^32).  Within a run the loop adds sixteen bytes
// per step, unrolled, with s1 and s2 in registers.
//
// That is the portable code; adler32Update runs the fastest variant the
// processor has (see checksum_variants.h), chosen on its first call and
// kept in an atomic pointer, as crc32Update does.
#include <atomic>

#include "checksum/checksum.h"
#include "checksum/checksum_variants.h"
#include "plim.h"

namespace plim {

inline constexpr std::uint32_t ADLER_MODULUS = 65521;
inline constexpr std::size_t ADLER_BLOCK = 5552;

std::uint32_t adler32Portable(std::uint32_t adler, const unsigned char* p,
                              std::size_t length) noexcept {
  std::uint32_t s1 = adler & 0xFFFF;
  std::uint32_t s2 = (adler >> 16) & 0xFFFF;
  while (length > 0) {
    std::size_t k = length < ADLER_BLOCK ? length : ADLER_BLOCK;
    length -= k;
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

#if PLIM_X86_DISPATCH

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

#else

std::uint32_t adler32Update(std::uint32_t adler, const unsigned char* p,
                            std::size_t length) noexcept {
  return adler32Portable(adler, p, length);
}

#endif

}  // namespace plim

extern "C" uint32_t adler32(uint32_t adler, const unsigned char* bytes, uint32_t length) noexcept {
  if (bytes == nullptr) return 1;
  return plim::adler32Update(adler, bytes, length);
}
