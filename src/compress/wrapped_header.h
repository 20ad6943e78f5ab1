// The two-byte header of an RFC 1950 stream as this compressor writes it,
// for the driver and for engines that write the wrapper themselves.
#pragma once

namespace plim {

// CMF and FLG as one big-endian word: method 8 with the window size,
// FLEVEL (0 for levels 1-2, 1 for 3-4, 2 for 5-6, 3 for the rest, level 0
// included), FDICT when a preset dictionary was loaded, and the check bits.
inline unsigned wrappedHeaderWord(int level, unsigned window_bits, bool dictionary) {
  unsigned header = (8u + ((window_bits - 8u) << 4)) << 8;
  const int v = (level - 1) >> 1;
  header |= (v >= 0 && v <= 3 ? static_cast<unsigned>(v) : 3u) << 6;
  if (dictionary) header |= 0x20;
  return header + 31 - (header % 31);
}

}  // namespace plim
