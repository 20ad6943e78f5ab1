// Every implementation of each checksum built into this library, with what
// it needs of the processor.  adler32Update and crc32Update run the last
// entry of their table that the processor supports, chosen on the first
// call; the tests run every entry directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/cpu_features.h"

namespace plim {

using ChecksumFunction = std::uint32_t (*)(std::uint32_t check, const unsigned char* p,
                                           std::size_t length) noexcept;

struct ChecksumVariant {
  const char* name;
  std::uint32_t needs;  // CpuFeature mask
  ChecksumFunction function;
};

// The portable code, built everywhere.
std::uint32_t crc32Portable(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;
std::uint32_t adler32Portable(std::uint32_t adler, const unsigned char* p,
                              std::size_t length) noexcept;

#if PLIM_X86_DISPATCH
// Carry-less multiplication folding 128-bit lanes, and the same over
// 256-bit registers.
std::uint32_t crc32Clmul(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;
std::uint32_t crc32Vclmul(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;
// Byte sums by multiply-add over 16- and 32-byte registers.
std::uint32_t adler32Ssse3(std::uint32_t adler, const unsigned char* p,
                           std::size_t length) noexcept;
std::uint32_t adler32Avx2(std::uint32_t adler, const unsigned char* p, std::size_t length) noexcept;
#endif

// In order of preference, the portable code first.
inline constexpr ChecksumVariant crc32Variants[] = {
    {"portable", 0, crc32Portable},
#if PLIM_X86_DISPATCH
    {"pclmul", CPU_PCLMUL | CPU_SSE41 | CPU_SSSE3, crc32Clmul},
    {"vpclmul", CPU_VPCLMUL | CPU_PCLMUL | CPU_AVX2 | CPU_SSE41 | CPU_SSSE3, crc32Vclmul},
#endif
};

inline constexpr ChecksumVariant adler32Variants[] = {
    {"portable", 0, adler32Portable},
#if PLIM_X86_DISPATCH
    {"ssse3", CPU_SSSE3, adler32Ssse3},
    {"avx2", CPU_AVX2, adler32Avx2},
#endif
};

// The last variant of the table whose needs the processor meets.
template <std::size_t N>
ChecksumFunction checksumBest(const ChecksumVariant (&variants)[N]) noexcept {
  const std::uint32_t have = cpuFeatures();
  for (std::size_t i = N; i-- > 1;) {
    if ((variants[i].needs & have) == variants[i].needs) return variants[i].function;
  }
  return variants[0].function;
}

}  // namespace plim
