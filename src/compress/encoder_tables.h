// The code tables of RFC 1951 as the encoder uses them, all computed at
// compile time: the extra bits of each length, distance and code-length
// symbol, the order in which code-length code lengths are sent, the maps
// from a match length or distance to its code, and the fixed literal/length
// and distance codes of static blocks (stored bit-reversed, ready to be
// sent least significant bit first).
#pragma once

#include <array>
#include <cstdint>

#include "compress/compressor_state.h"

namespace plim {

inline constexpr int LENGTH_CODES = 29;

inline constexpr std::array<std::uint8_t, LENGTH_CODES> lengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

inline constexpr std::array<std::uint8_t, DISTANCE_SYMBOLS> distanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

inline constexpr std::array<std::uint8_t, LENGTHS_SYMBOLS> lengthsExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

inline constexpr std::array<std::uint8_t, LENGTHS_SYMBOLS> codeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The low n bits of code in reverse order.
constexpr unsigned bitsReverse(unsigned code, int n) {
  unsigned result = 0;
  do {
    result |= code & 1;
    code >>= 1;
    result <<= 1;
  } while (--n > 0);
  return result >> 1;
}

// Canonical codes from code lengths (RFC 1951 3.2.2): symbols of one length
// get consecutive codes in symbol order, shorter lengths sort first.
// counts[b] is the number of symbols of length b; counts[0] must be 0.
constexpr void treeAssignCodes(TreeNode* nodes, int last, const std::uint16_t* counts) {
  std::uint16_t next_code[MAX_CODE_BITS + 1] = {};
  std::uint16_t code = 0;
  for (int b = 1; b <= MAX_CODE_BITS; ++b) {
    code = static_cast<std::uint16_t>((code + counts[b - 1]) << 1);
    next_code[b] = code;
  }
  for (int n = 0; n <= last; ++n) {
    const int len = nodes[n].bits;
    if (len == 0) continue;
    nodes[n].code = static_cast<std::uint16_t>(bitsReverse(next_code[len]++, len));
  }
}

// Match length L (3..258) maps to length code lengthCodeMap[L - 3]
// (symbol 257 + code); lengthBase[code] is the first L - 3 of the code.
// 258 is always code 28, never code 27 with extra value 31.
// extra_value[L - 3] is the value of the extra bits that follow the code
// (0 for 258, whose code has none), so that the block writer sends a code
// and its extra bits without a test.
struct LengthTables {
  std::array<std::uint8_t, 256> code_map{};
  std::array<std::uint8_t, LENGTH_CODES> base{};
  std::array<std::uint8_t, 256> extra_value{};
};

constexpr LengthTables makeLengthTables() {
  LengthTables t{};
  unsigned len = 0;
  for (int code = 0; code < LENGTH_CODES - 1; ++code) {
    t.base[code] = static_cast<std::uint8_t>(len);
    for (unsigned k = 0; k < (1u << lengthExtraBits[code]); ++k) {
      t.code_map[len++] = static_cast<std::uint8_t>(code);
    }
  }
  t.code_map[255] = LENGTH_CODES - 1;
  for (unsigned lc = 0; lc < 256; ++lc) {
    const unsigned code = t.code_map[lc];
    t.extra_value[lc] =
        static_cast<std::uint8_t>(lengthExtraBits[code] != 0 ? lc - t.base[code] : 0);
  }
  return t;
}

inline constexpr LengthTables lengthTables = makeLengthTables();
inline constexpr const std::array<std::uint8_t, 256>& lengthCodeMap = lengthTables.code_map;
inline constexpr const std::array<std::uint8_t, LENGTH_CODES>& lengthBase = lengthTables.base;
inline constexpr const std::array<std::uint8_t, 256>& lengthExtraValue = lengthTables.extra_value;

static_assert(lengthCodeMap[0] == 0 && lengthCodeMap[7] == 7 && lengthCodeMap[8] == 8);
static_assert(lengthCodeMap[254] == 27 && lengthCodeMap[255] == 28);
static_assert(lengthBase[27] == 224 && lengthBase[28] == 0);
static_assert(lengthExtraValue[254] == 30 && lengthExtraValue[255] == 0);

// Distance D maps through d = D - 1: the code is distanceCodeMap[d] for
// d < 256, else distanceCodeMap[256 + (d >> 7)]; distanceBase[code] is the
// first d of the code.  Entries 256 and 257, which neither rule reaches,
// hold the code of d = 256 and 257, so that the index may also be taken
// as min(d, 256 + (d >> 7)), without a branch (distanceCodeFlat).
struct DistanceTables {
  std::array<std::uint8_t, 512> code_map{};
  std::array<std::uint16_t, DISTANCE_SYMBOLS> base{};
};

constexpr DistanceTables makeDistanceTables() {
  DistanceTables t{};
  unsigned dist = 0;
  for (int code = 0; code < 16; ++code) {
    t.base[code] = static_cast<std::uint16_t>(dist);
    for (unsigned k = 0; k < (1u << distanceExtraBits[code]); ++k) {
      t.code_map[dist++] = static_cast<std::uint8_t>(code);
    }
  }
  t.code_map[256] = t.code_map[257] = 16;
  dist >>= 7;
  for (int code = 16; code < DISTANCE_SYMBOLS; ++code) {
    t.base[code] = static_cast<std::uint16_t>(dist << 7);
    for (unsigned k = 0; k < (1u << (distanceExtraBits[code] - 7)); ++k) {
      t.code_map[256 + dist++] = static_cast<std::uint8_t>(code);
    }
  }
  return t;
}

inline constexpr DistanceTables distanceTables = makeDistanceTables();
inline constexpr const std::array<std::uint8_t, 512>& distanceCodeMap = distanceTables.code_map;
inline constexpr const std::array<std::uint16_t, DISTANCE_SYMBOLS>& distanceBase =
    distanceTables.base;

// The distance code of d = distance - 1 (0..32767).
constexpr unsigned distanceCode(unsigned d) {
  return d < 256 ? distanceCodeMap[d] : distanceCodeMap[256 + (d >> 7)];
}

static_assert(distanceCode(0) == 0 && distanceCode(3) == 3 && distanceCode(4) == 4);
static_assert(distanceCode(255) == 15 && distanceCode(256) == 16 && distanceCode(32767) == 29);
// The distance code of d = distance - 1, as distanceCode but without a
// branch, which would go either way at random.
constexpr unsigned distanceCodeFlat(unsigned d) {
  const unsigned far = 256 + (d >> 7);
  return distanceCodeMap[d < far ? d : far];
}

static_assert(distanceCodeMap[256] == 16 && distanceCodeMap[257] == 16);
static_assert(distanceCodeFlat(255) == 15 && distanceCodeFlat(256) == 16 &&
              distanceCodeFlat(257) == 16 && distanceCodeFlat(258) == 16);
static_assert(distanceCodeFlat(383) == 16 && distanceCodeFlat(384) == 17 &&
              distanceCodeFlat(32767) == 29);
static_assert(distanceBase[29] == 24576 && distanceBase[16] == 256);

// The fixed codes of RFC 1951 3.2.6.
inline constexpr int STATIC_LITERAL_SYMBOLS = 288;

constexpr std::array<TreeNode, STATIC_LITERAL_SYMBOLS> makeStaticLiteralTree() {
  std::array<TreeNode, STATIC_LITERAL_SYMBOLS> tree{};
  std::uint16_t counts[MAX_CODE_BITS + 1] = {};
  for (int n = 0; n < STATIC_LITERAL_SYMBOLS; ++n) {
    const int bits = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
    tree[n].code = 0;
    tree[n].bits = static_cast<std::uint16_t>(bits);
    ++counts[bits];
  }
  treeAssignCodes(tree.data(), STATIC_LITERAL_SYMBOLS - 1, counts);
  return tree;
}

constexpr std::array<TreeNode, DISTANCE_SYMBOLS> makeStaticDistanceTree() {
  std::array<TreeNode, DISTANCE_SYMBOLS> tree{};
  for (int n = 0; n < DISTANCE_SYMBOLS; ++n) {
    tree[n].code = static_cast<std::uint16_t>(bitsReverse(static_cast<unsigned>(n), 5));
    tree[n].bits = 5;
  }
  return tree;
}

inline constexpr std::array<TreeNode, STATIC_LITERAL_SYMBOLS> staticLiteralTree =
    makeStaticLiteralTree();
inline constexpr std::array<TreeNode, DISTANCE_SYMBOLS> staticDistanceTree =
    makeStaticDistanceTree();

static_assert(staticLiteralTree[256].bits == 7 && staticLiteralTree[256].code == 0);
static_assert(staticLiteralTree[0].bits == 8 && staticLiteralTree[0].code == bitsReverse(0x30, 8));
static_assert(staticLiteralTree[143].code == bitsReverse(0xBF, 8));
static_assert(staticLiteralTree[144].bits == 9 &&
              staticLiteralTree[144].code == bitsReverse(0x190, 9));
static_assert(staticLiteralTree[279].code == bitsReverse(0x17, 7));
static_assert(staticLiteralTree[280].code == bitsReverse(0xC0, 8));
static_assert(staticDistanceTree[1].code == 0x10 && staticDistanceTree[29].bits == 5);

inline constexpr StaticTreeInfo literalStaticInfo = {staticLiteralTree.data(),
                                                     lengthExtraBits.data(), END_OF_BLOCK + 1,
                                                     LITERAL_SYMBOLS, MAX_CODE_BITS};
inline constexpr StaticTreeInfo distanceStaticInfo = {
    staticDistanceTree.data(), distanceExtraBits.data(), 0, DISTANCE_SYMBOLS, MAX_CODE_BITS};
inline constexpr StaticTreeInfo lengthsStaticInfo = {nullptr, lengthsExtraBits.data(), 0,
                                                     LENGTHS_SYMBOLS, MAX_LENGTHS_BITS};

}  // namespace plim
