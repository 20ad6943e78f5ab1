// CPUID and XGETBV on x86-64, the kernel's hardware capabilities on
// AArch64, read once.  The result is cached in a relaxed atomic word whose
// top bit marks it filled: detection is idempotent, so a race between
// first callers only repeats it, and no guard variable or once primitive
// (nor the C++ runtime behind them) is needed.
#include "frame/cpu_features.h"

#if PLIM_RUNTIME_DISPATCH

#include <atomic>
#include <cstdlib>
#include <cstring>

#if PLIM_X86_DISPATCH
#include <cpuid.h>
#else
#include <sys/auxv.h>
#endif

namespace plim {
namespace {

constexpr std::uint32_t CPU_DETECTED = 1u << 31;

std::atomic<std::uint32_t> cpuWord{0};

// The names PLIM_CPU_DISABLE takes.
constexpr struct {
  const char* name;
  std::uint32_t features;
} CPU_NAMES[] = {
    {"sse2", CPU_SSE2},     {"ssse3", CPU_SSSE3}, {"sse4.1", CPU_SSE41},  {"avx", CPU_AVX},
    {"avx2", CPU_AVX2},     {"bmi2", CPU_BMI2},   {"pclmul", CPU_PCLMUL}, {"vpclmul", CPU_VPCLMUL},
    {"avx512", CPU_AVX512}, {"neon", CPU_NEON},   {"pmull", CPU_PMULL},   {"crc32", CPU_CRC32},
    {"all", ~CPU_DETECTED},
};

// The features named in PLIM_CPU_DISABLE; unknown names are ignored.
std::uint32_t disabledByEnvironment() noexcept {
  const char* list = std::getenv("PLIM_CPU_DISABLE");
  std::uint32_t off = 0;
  while (list != nullptr && *list != '\0') {
    const char* end = std::strchr(list, ',');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - list) : std::strlen(list);
    for (const auto& entry : CPU_NAMES) {
      if (std::strlen(entry.name) == n && std::strncmp(entry.name, list, n) == 0) {
        off |= entry.features;
      }
    }
    list = end != nullptr ? end + 1 : nullptr;
  }
  return off;
}

#if PLIM_X86_DISPATCH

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

#else

// The kernel's AT_HWCAP bits, as its asm/hwcap.h numbers them for AArch64.
constexpr unsigned long HWCAP_ASIMD_BIT = 1ul << 1;
constexpr unsigned long HWCAP_PMULL_BIT = 1ul << 4;
constexpr unsigned long HWCAP_CRC32_BIT = 1ul << 7;

std::uint32_t detect() noexcept {
  const unsigned long hwcap = getauxval(AT_HWCAP);
  std::uint32_t f = 0;
  if (hwcap & HWCAP_ASIMD_BIT) f |= CPU_NEON;
  if (hwcap & HWCAP_PMULL_BIT) f |= CPU_PMULL;
  if (hwcap & HWCAP_CRC32_BIT) f |= CPU_CRC32;
  return f;
}

#endif

}  // namespace

std::uint32_t cpuFeatures() noexcept {
  std::uint32_t word = cpuWord.load(std::memory_order_relaxed);
  if (word == 0) {
    word = (detect() & ~disabledByEnvironment()) | CPU_DETECTED;
    cpuWord.store(word, std::memory_order_relaxed);
  }
  return word & ~CPU_DETECTED;
}

}  // namespace plim

#endif
