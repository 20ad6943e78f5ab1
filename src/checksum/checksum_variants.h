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

#if PLIM_ARM_DISPATCH
// The CRC32 instructions alone, and polynomial-multiply (PMULL) folding
// with them for the reduction and the short ends.
std::uint32_t crc32Arm(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;
std::uint32_t crc32Pmull(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;
// Byte sums over 16-byte Advanced SIMD registers.
std::uint32_t adler32Neon(std::uint32_t adler, const unsigned char* p, std::size_t length) noexcept;
#endif

// In order of preference, the portable code first.
inline constexpr ChecksumVariant crc32Variants[] = {
    {"portable", 0, crc32Portable},
#if PLIM_X86_DISPATCH
    {"pclmul", CPU_PCLMUL | CPU_SSE41 | CPU_SSSE3, crc32Clmul},
    {"vpclmul", CPU_VPCLMUL | CPU_PCLMUL | CPU_AVX2 | CPU_SSE41 | CPU_SSSE3, crc32Vclmul},
#endif
#if PLIM_ARM_DISPATCH
    {"crc32", CPU_CRC32, crc32Arm},
    {"pmull", CPU_PMULL | CPU_CRC32 | CPU_NEON, crc32Pmull},
#endif
};

inline constexpr ChecksumVariant adler32Variants[] = {
    {"portable", 0, adler32Portable},
#if PLIM_X86_DISPATCH
    {"ssse3", CPU_SSSE3, adler32Ssse3},
    {"avx2", CPU_AVX2, adler32Avx2},
#endif
#if PLIM_ARM_DISPATCH
    {"neon", CPU_NEON, adler32Neon},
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

// The names of the variants that adler32Update and crc32Update run, making
// their choice if no call has yet: for tests and reports.
const char* adler32VariantInUse() noexcept;
const char* crc32VariantInUse() noexcept;

// The name of the entry of the table whose function is f.
template <std::size_t N>
const char* checksumName(const ChecksumVariant (&variants)[N], ChecksumFunction f) noexcept {
  for (const ChecksumVariant& v : variants) {
    if (v.function == f) return v.name;
  }
  return "?";
}

}  // namespace plim
