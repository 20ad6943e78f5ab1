// Compiler hints shared by the hot paths: force-inline, branch weights,
// restrict, and unaligned loads and stores through memcpy (which compilers
// turn into single moves on every target we build for).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define PLIM_FORCE_INLINE inline __attribute__((always_inline))
#define PLIM_NOINLINE __attribute__((noinline))
#define PLIM_LIKELY(x) __builtin_expect(!!(x), 1)
#define PLIM_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define PLIM_RESTRICT __restrict__
#else
#define PLIM_FORCE_INLINE inline
#define PLIM_NOINLINE
#define PLIM_LIKELY(x) (x)
#define PLIM_UNLIKELY(x) (x)
#define PLIM_RESTRICT
#endif

namespace plim {

PLIM_FORCE_INLINE std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

PLIM_FORCE_INLINE std::uint32_t load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

PLIM_FORCE_INLINE void store64(void* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

PLIM_FORCE_INLINE std::uint64_t byteSwap64(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  return (v << 32) | (v >> 32);
#endif
}

// Eight bytes as a little-endian word, the first byte lowest, as bit
// readers and the checksums' word loops take them; and a word stored so.
// One load or store on either byte order: big-endian processors have
// byte-reversing loads and stores, or swap in a register.
PLIM_FORCE_INLINE std::uint64_t load64Little(const unsigned char* p) {
  const std::uint64_t v = load64(p);
  if constexpr (std::endian::native == std::endian::big) return byteSwap64(v);
  return v;
}

PLIM_FORCE_INLINE void store64Little(unsigned char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = byteSwap64(v);
  store64(p, v);
}

}  // namespace plim
