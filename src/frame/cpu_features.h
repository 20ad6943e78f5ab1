// What the processor can do, for the code paths chosen at run time.
//
// Detection runs once per process, on the first query, and needs neither a
// lock nor the C++ runtime: every thread that races to the first query
// computes the same word and stores it, so any thread's store is right.
// The word says what the processor offers and the operating system saves
// across context switches (the AVX state through XSAVE), so a feature bit
// means its instructions may be used.
//
// PLIM_X86_DISPATCH is 1 when the build chooses x86-64 code at run time
// (the PLIM_DISPATCH build option, on an x86-64 target, with a compiler
// that has per-function target attributes), PLIM_ARM_DISPATCH likewise for
// little-endian AArch64 on Linux, where the kernel reports the features
// (getauxval).
// Otherwise cpuFeatures() is 0, nothing is detected and only the portable
// code is built.
//
// PLIM_CPU_DISABLE in the environment, a comma-separated list of the names
// in cpu_features.cpp (or "all"), takes features away as if the processor
// lacked them, read once with the rest: the way to run the other paths on
// one machine, as the tests do.
#pragma once

#include <cstdint>

#if defined(PLIM_DISPATCH) && PLIM_DISPATCH && (defined(__x86_64__) || defined(_M_X64)) && \
    (defined(__GNUC__) || defined(__clang__))
#define PLIM_X86_DISPATCH 1
#else
#define PLIM_X86_DISPATCH 0
#endif

#if defined(PLIM_DISPATCH) && PLIM_DISPATCH && defined(__aarch64__) && !defined(__AARCH64EB__) && \
    defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define PLIM_ARM_DISPATCH 1
#else
#define PLIM_ARM_DISPATCH 0
#endif

#define PLIM_RUNTIME_DISPATCH (PLIM_X86_DISPATCH || PLIM_ARM_DISPATCH)

namespace plim {

// One bit per feature; a mask of several asks for all of them.
enum CpuFeature : std::uint32_t {
  CPU_SSE2 = 1u << 0,
  CPU_SSSE3 = 1u << 1,
  CPU_SSE41 = 1u << 2,
  CPU_AVX = 1u << 3,
  CPU_AVX2 = 1u << 4,
  CPU_BMI2 = 1u << 5,
  CPU_PCLMUL = 1u << 6,
  // The 256-bit carry-less multiply (VEX-encoded ymm, needs AVX state).
  CPU_VPCLMUL = 1u << 7,
  // AVX-512 F, BW and VL with the opmask and zmm state saved by the system.
  CPU_AVX512 = 1u << 8,
  // AArch64: Advanced SIMD, the 64-bit polynomial multiply (PMULL, part of
  // the AES extension) and the CRC32 instructions.
  CPU_NEON = 1u << 9,
  CPU_PMULL = 1u << 10,
  CPU_CRC32 = 1u << 11,
};

#if PLIM_RUNTIME_DISPATCH
// The features of this processor, detected on the first call.
std::uint32_t cpuFeatures() noexcept;
#else
constexpr std::uint32_t cpuFeatures() noexcept {
  return 0;
}
#endif

// Whether the processor has every feature in the mask.
inline bool cpuHas(std::uint32_t features) noexcept {
  return (cpuFeatures() & features) == features;
}

}  // namespace plim
