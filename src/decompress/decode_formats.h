// The constants of the DEFLATE format (RFC 1951) that the decoder reads by:
// the length and distance alphabets, the order of the code-length code
// lengths, the fixed code lengths, and the masks of the bit reader.  All are
// computed at compile time from the rules of the RFC and pinned by
// static_asserts on the values the RFC prints.
#pragma once

#include <array>
#include <cstdint>

namespace plim {

// Longest code length of any DEFLATE Huffman code.
inline constexpr std::uint32_t CODE_BITS_MAX = 15;
// Most symbols one code may have (the fixed literal/length code: 0..287).
inline constexpr std::uint32_t CODE_COUNT_MAX = 288;

inline constexpr std::uint32_t LITERAL_COUNT_FIXED = 288;
inline constexpr std::uint32_t DISTANCE_COUNT_FIXED = 30;
inline constexpr std::uint32_t END_OF_BLOCK = 256;
// Literal/length symbols from here on carry a length base.
inline constexpr std::uint32_t LENGTH_SYMBOL_FIRST = 257;

inline constexpr std::uint32_t MATCH_LENGTH_MAX = 258;
inline constexpr std::uint32_t MATCH_DISTANCE_MAX = 32768;

// The order in which a dynamic header sends the code-length code lengths.
inline constexpr std::array<std::uint8_t, 19> decodeCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Literal/length symbols 257..287.  Lengths 3..10 have no extra bits, then
// every four symbols the extra bits grow by one; 285 is the lone 258; 286 and
// 287 exist only in the fixed code and carry 112 extra bits, more than any
// base has, which the table builder turns into invalid entries.
inline constexpr std::uint32_t LENGTH_EXTRA_INVALID = 112;

constexpr std::array<std::uint32_t, 31> decodeMakeLengthExtra() {
  std::array<std::uint32_t, 31> t{};
  for (int i = 0; i < 28; ++i) t[i] = i < 8 ? 0 : static_cast<std::uint32_t>(i / 4 - 1);
  t[28] = 0;
  t[29] = t[30] = LENGTH_EXTRA_INVALID;
  return t;
}

inline constexpr std::array<std::uint32_t, 31> decodeLengthExtra = decodeMakeLengthExtra();

constexpr std::array<std::uint32_t, 31> decodeMakeLengthBase() {
  std::array<std::uint32_t, 31> t{};
  t[0] = 3;
  for (int i = 1; i < 28; ++i) t[i] = t[i - 1] + (1u << decodeLengthExtra[i - 1]);
  t[28] = MATCH_LENGTH_MAX;
  return t;
}

inline constexpr std::array<std::uint32_t, 31> decodeLengthBase = decodeMakeLengthBase();

// Distance symbols 0..29: two symbols per extra-bit count, from 0 to 13.
constexpr std::array<std::uint32_t, 30> decodeMakeDistanceExtra() {
  std::array<std::uint32_t, 30> t{};
  for (int i = 0; i < 30; ++i) t[i] = i < 4 ? 0 : static_cast<std::uint32_t>(i / 2 - 1);
  return t;
}

inline constexpr std::array<std::uint32_t, 30> decodeDistanceExtra = decodeMakeDistanceExtra();

constexpr std::array<std::uint32_t, 30> decodeMakeDistanceBase() {
  std::array<std::uint32_t, 30> t{};
  t[0] = 1;
  for (int i = 1; i < 30; ++i) t[i] = t[i - 1] + (1u << decodeDistanceExtra[i - 1]);
  return t;
}

inline constexpr std::array<std::uint32_t, 30> decodeDistanceBase = decodeMakeDistanceBase();

static_assert(decodeLengthBase[0] == 3 && decodeLengthBase[8] == 11 && decodeLengthBase[9] == 13);
static_assert(decodeLengthBase[27] == 227 && decodeLengthBase[28] == 258);
static_assert(decodeLengthBase[29] == 0 && decodeLengthBase[30] == 0);
static_assert(decodeLengthExtra[7] == 0 && decodeLengthExtra[8] == 1 && decodeLengthExtra[27] == 5);
static_assert(decodeLengthBase[27] + (1u << decodeLengthExtra[27]) - 1 == 258);
static_assert(decodeDistanceBase[4] == 5 && decodeDistanceBase[29] == 24577);
static_assert(decodeDistanceExtra[29] == 13);
static_assert(decodeDistanceBase[29] + (1u << decodeDistanceExtra[29]) - 1 == MATCH_DISTANCE_MAX);

// The fixed literal/length code (RFC 1951, 3.2.6).
constexpr std::array<std::uint32_t, LITERAL_COUNT_FIXED> decodeMakeFixedLiteralLengths() {
  std::array<std::uint32_t, LITERAL_COUNT_FIXED> t{};
  for (std::uint32_t s = 0; s < LITERAL_COUNT_FIXED; ++s) {
    t[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  }
  return t;
}

inline constexpr auto decodeFixedLiteralLengths = decodeMakeFixedLiteralLengths();
static_assert(decodeFixedLiteralLengths[143] == 8 && decodeFixedLiteralLengths[144] == 9);
static_assert(decodeFixedLiteralLengths[256] == 7 && decodeFixedLiteralLengths[287] == 8);

// bitMasks[n] keeps the low n bits of the bit buffer, n = 0..16.
constexpr std::array<std::uint32_t, 17> decodeMakeBitMasks() {
  std::array<std::uint32_t, 17> t{};
  for (int n = 0; n <= 16; ++n) t[n] = (1u << n) - 1;
  return t;
}

inline constexpr std::array<std::uint32_t, 17> bitMasks = decodeMakeBitMasks();
static_assert(bitMasks[0] == 0 && bitMasks[1] == 1 && bitMasks[9] == 511 && bitMasks[16] == 65535);

}  // namespace plim
