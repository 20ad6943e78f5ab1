// The checksums by their definitions, written for clarity: a bit at a time,
// reduced every byte.  The tests compare every implementation with these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plim_test {

inline std::uint32_t referenceCrc(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

inline std::uint32_t referenceAdler(std::uint32_t adler, const unsigned char* p, std::size_t n) {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (n--) {
    a = (a + *p++) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

}  // namespace plim_test
