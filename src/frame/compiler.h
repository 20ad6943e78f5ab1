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

// Eight bytes as a little-endian word: the first byte lowest, as a bit
// reader takes them.
PLIM_FORCE_INLINE std::uint64_t load64Little(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) return load64(p);
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

PLIM_FORCE_INLINE void store64(void* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace plim
