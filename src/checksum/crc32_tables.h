// Slicing tables of the reflected CRC-32 (polynomial 0xEDB88320), computed
// at compile time.  crcTables[0] is the classic byte-at-a-time table;
// crcTables[k][n] is the CRC register after byte n followed by k zero bytes,
// which lets the word loop fold sixteen bytes with sixteen independent
// lookups.  Sixteen rather than eight: twice the table (16 KiB, still within
// the first-level cache) for half the loop overhead and twice the lookups
// in flight.
#pragma once

#include <array>
#include <cstdint>

namespace plim {

inline constexpr std::uint32_t CRC_POLYNOMIAL = 0xEDB88320u;
inline constexpr int CRC_SLICES = 16;

using CrcSliceTables = std::array<std::array<std::uint32_t, 256>, CRC_SLICES>;

constexpr CrcSliceTables crcMakeTables() {
  CrcSliceTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC_POLYNOMIAL : c >> 1;
    t[0][n] = c;
  }
  for (int k = 1; k < CRC_SLICES; ++k) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      const std::uint32_t prev = t[k - 1][n];
      t[k][n] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

inline constexpr CrcSliceTables crcTables = crcMakeTables();
inline constexpr const std::array<std::uint32_t, 256>& crcTable = crcTables[0];

static_assert(crcTable[0] == 0x00000000u);
static_assert(crcTable[1] == 0x77073096u);
static_assert(crcTable[128] == 0xEDB88320u);
static_assert(crcTable[255] == 0x2D02EF8Du);

}  // namespace plim
