// CPUID and XGETBV, read once.  The result is cached in a relaxed atomic
// word whose top bit marks it filled: detection is idempotent, so a race
// between first callers only repeats it, and no guard variable or once
// primitive (nor the C++ runtime behind them) is needed.
#include "frame/cpu_features.h"

#if PLIM_X86_DISPATCH

#include <cpuid.h>

#include <atomic>

namespace plim {
namespace {

constexpr std::uint32_t CPU_DETECTED = 1u << 31;

std::atomic<std::uint32_t> cpuWord{0};

// Leaf 1, ECX and EDX.
constexpr std::uint32_t ID1_ECX_PCLMUL = 1u << 1;
constexpr std::uint32_t ID1_ECX_SSSE3 = 1u << 9;
constexpr std::uint32_t ID1_ECX_SSE41 = 1u << 19;
constexpr std::uint32_t ID1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t ID1_ECX_AVX = 1u << 28;
constexpr std::uint32_t ID1_EDX_SSE2 = 1u << 26;
// Leaf 7 subleaf 0, EBX and ECX.
constexpr std::uint32_t ID7_EBX_AVX2 = 1u << 5;
constexpr std::uint32_t ID7_EBX_BMI2 = 1u << 8;
constexpr std::uint32_t ID7_EBX_AVX512F = 1u << 16;
constexpr std::uint32_t ID7_EBX_AVX512BW = 1u << 30;
constexpr std::uint32_t ID7_EBX_AVX512VL = 1u << 31;
constexpr std::uint32_t ID7_ECX_VPCLMUL = 1u << 10;
// XCR0: the register state the system saves.  xmm and ymm for AVX; the
// opmask registers and both halves of the zmm file for AVX-512.
constexpr std::uint64_t XCR0_AVX = 0x6;
constexpr std::uint64_t XCR0_AVX512 = 0xE6;

// XGETBV by its encoding, so the function needs no XSAVE target attribute.
std::uint64_t readXcr0() noexcept {
  std::uint32_t low = 0, high = 0;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::uint32_t detect() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return 0;
  const unsigned max_leaf = eax;
  __cpuid(1, eax, ebx, ecx, edx);
  const std::uint32_t id1_ecx = ecx, id1_edx = edx;
  std::uint32_t id7_ebx = 0, id7_ecx = 0;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    id7_ebx = ebx;
    id7_ecx = ecx;
  }
  const std::uint64_t xcr0 = (id1_ecx & ID1_ECX_OSXSAVE) ? readXcr0() : 0;
  const bool avx_state = (xcr0 & XCR0_AVX) == XCR0_AVX;
  const bool avx512_state = (xcr0 & XCR0_AVX512) == XCR0_AVX512;

  std::uint32_t f = 0;
  if (id1_edx & ID1_EDX_SSE2) f |= CPU_SSE2;
  if (id1_ecx & ID1_ECX_SSSE3) f |= CPU_SSSE3;
  if (id1_ecx & ID1_ECX_SSE41) f |= CPU_SSE41;
  if (id1_ecx & ID1_ECX_PCLMUL) f |= CPU_PCLMUL;
  if (id7_ebx & ID7_EBX_BMI2) f |= CPU_BMI2;
  if ((id1_ecx & ID1_ECX_AVX) && avx_state) {
    f |= CPU_AVX;
    if (id7_ebx & ID7_EBX_AVX2) f |= CPU_AVX2;
    if (id7_ecx & ID7_ECX_VPCLMUL) f |= CPU_VPCLMUL;
    constexpr std::uint32_t avx512 = ID7_EBX_AVX512F | ID7_EBX_AVX512BW | ID7_EBX_AVX512VL;
    if ((id7_ebx & avx512) == avx512 && avx512_state) f |= CPU_AVX512;
  }
  return f;
}

}  // namespace

std::uint32_t cpuFeatures() noexcept {
  std::uint32_t word = cpuWord.load(std::memory_order_relaxed);
  if (word == 0) {
    word = detect() | CPU_DETECTED;
    cpuWord.store(word, std::memory_order_relaxed);
  }
  return word & ~CPU_DETECTED;
}

}  // namespace plim

#endif
