// The block finder (see block_finder.h).
//
// Most bit positions fail on their first 13 bits (a dynamic block type,
// at most 29 for both counts), which one word load tests; the survivors
// fail mostly on the Kraft sum of their code-length code.  Only a few in
// a hundred thousand get as far as their code lengths.
#include "parallel/block_finder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "frame/compiler.h"

namespace plim {

namespace {

inline constexpr std::uint8_t lengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// The Kraft sums (of a 7-bit code, complete at 128) of four 3-bit code
// lengths, for every 12 bits.
constexpr std::array<std::uint8_t, 4096> makeKraftQuads() {
  std::array<std::uint8_t, 4096> t{};
  for (unsigned q = 0; q < 4096; ++q) {
    unsigned sum = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned len = (q >> (3 * i)) & 7;
      if (len != 0) sum += 128u >> len;
    }
    t[q] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 4096> kraftQuads = makeKraftQuads();
static_assert(kraftQuads[0] == 0 && kraftQuads[1] == 64 && kraftQuads[01111] == 256 - 1);

// The word of input bits at p: 57 of them, from a load that may reach
// into the padding.
PLIM_FORCE_INLINE std::uint64_t wordAt(const ChunkInput& in, std::uint64_t p) {
  return load64Little(in.bytes + ((p >> 3) - in.first)) >> (p & 7);
}

// Kraft sum of lengths (1..max) scaled so that a complete code sums to
// 2^max; -1 when a length is out of range.
std::int64_t kraft(const std::uint32_t* lengths, std::uint32_t count, unsigned max) {
  std::int64_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (lengths[i] > max) return -1;
    if (lengths[i] != 0) sum += std::int64_t{1} << (max - lengths[i]);
  }
  return sum;
}

}  // namespace

std::uint32_t inputBits(const ChunkInput& in, std::uint64_t p, unsigned n) noexcept {
  const std::uint64_t byte = p >> 3;
  if (byte + 8 <= in.end) {
    return static_cast<std::uint32_t>((wordAt(in, p)) & ((std::uint64_t{1} << n) - 1));
  }
  std::uint64_t word = 0;
  for (unsigned i = 0; i < 6; ++i) {
    const std::uint64_t at = byte + i;
    if (at >= in.end) break;
    word |= std::uint64_t{in.bytes[at - in.first]} << (8 * i);
  }
  return static_cast<std::uint32_t>((word >> (p & 7)) & ((std::uint64_t{1} << n) - 1));
}

bool readDynamicHeader(const ChunkInput& in, std::uint64_t* p, std::uint32_t* lengths,
                       std::uint32_t* literal_count, std::uint32_t* distance_count) noexcept {
  std::uint64_t at = *p;
  const std::uint32_t counts = inputBits(in, at, 14);
  at += 14;
  const std::uint32_t hlit = counts & 31;
  const std::uint32_t hdist = (counts >> 5) & 31;
  if (hlit > 29 || hdist > 29) return false;
  const std::uint32_t hclen = (counts >> 10) + 4;
  std::uint32_t code_lengths[19] = {};
  for (std::uint32_t i = 0; i < hclen; ++i) {
    code_lengths[lengthOrder[i]] = inputBits(in, at, 3);
    at += 3;
  }
  if (kraft(code_lengths, 19, 7) != 128) return false;
  // The code-length code as a 7-bit lookup: symbol and length per slot.
  std::uint8_t symbol_of[128];
  std::uint8_t length_of[128];
  std::uint32_t code = 0;
  for (std::uint32_t len = 1; len <= 7; ++len) {
    for (std::uint32_t s = 0; s < 19; ++s) {
      if (code_lengths[s] != len) continue;
      // Reversed code, spread over every slot that has it as prefix.
      std::uint32_t reversed = 0;
      for (std::uint32_t b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      for (std::uint32_t slot = reversed; slot < 128; slot += 1u << len) {
        symbol_of[slot] = static_cast<std::uint8_t>(s);
        length_of[slot] = static_cast<std::uint8_t>(len);
      }
      ++code;
    }
    code <<= 1;
  }
  const std::uint32_t total = 257 + hlit + 1 + hdist;
  std::uint32_t index = 0;
  while (index < total) {
    const std::uint32_t peek = inputBits(in, at, 14);
    const std::uint32_t symbol = symbol_of[peek & 127];
    const std::uint32_t used = length_of[peek & 127];
    if (symbol < 16) {
      lengths[index++] = symbol;
      at += used;
      continue;
    }
    const std::uint32_t field = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    const std::uint32_t repeat = (symbol == 18 ? 11 : 3) + ((peek >> used) & ((1u << field) - 1));
    at += used + field;
    if (index + repeat > total || (symbol == 16 && index == 0)) return false;
    const std::uint32_t value = symbol == 16 ? lengths[index - 1] : 0;
    for (std::uint32_t i = 0; i < repeat; ++i) lengths[index++] = value;
  }
  *literal_count = 257 + hlit;
  *distance_count = 1 + hdist;
  *p = at;
  return true;
}

std::uint64_t canonicalBoundary(const ChunkInput& in, std::uint64_t p) noexcept {
  const std::uint64_t field = (p + 3 + 7) & ~std::uint64_t{7};
  const auto zeros = static_cast<unsigned>(field - p);
  if (inputBits(in, p, zeros) != 0 || inputBits(in, p + 1, 2) != 0) return p;
  return field - 3;
}

namespace {

// Whether a dynamic block header at p passes every check (see the header).
bool dynamicCandidate(const ChunkInput& in, std::uint64_t p, std::uint64_t v,
                      std::uint32_t* lengths) {
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  // The code-length code's Kraft sum first: most positions end there.
  // Four lengths per lookup, the lengths past the count masked off.
  const unsigned hclen = static_cast<unsigned>((v >> 13) & 15) + 4;
  const std::uint64_t w = wordAt(in, p + 17) & ((std::uint64_t{1} << (3 * hclen)) - 1);
  const std::uint32_t sum = kraftQuads[w & 0xFFF] + kraftQuads[(w >> 12) & 0xFFF] +
                            kraftQuads[(w >> 24) & 0xFFF] + kraftQuads[(w >> 36) & 0xFFF] +
                            kraftQuads[(w >> 48) & 0xFFF];
  if (sum != 128) return false;
  std::uint64_t at = p + 3;
  std::uint32_t literal_count = 0;
  std::uint32_t distance_count = 0;
  if (!readDynamicHeader(in, &at, lengths, &literal_count, &distance_count)) return false;
  if (at > in.end * 8) return false;
  if (lengths[256] == 0 || kraft(lengths, literal_count, 15) != 32768) return false;
  const std::int64_t d = kraft(lengths + literal_count, distance_count, 15);
  if (d == 32768) return true;
  if (d != 16384) return false;
  // Only a single distance code of one bit may leave the code incomplete.
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < distance_count; ++i) used += lengths[literal_count + i] != 0;
  return used == 1;
}

}  // namespace

// The scan goes a word at a time: 54 bit positions per load, of which only
// those with a dynamic block type (a quarter) are looked at further, while
// the stored and member candidates, which begin on a byte, are tested once
// per byte.
bool findBoundary(const ChunkInput& in, std::uint64_t from, std::uint64_t to, bool members,
                  Boundary* found) noexcept {
  const std::uint64_t limit = in.end * 8;
  if (to > limit) to = limit;
  std::uint32_t lengths[LENGTHS_MAX];
  for (std::uint64_t base = from; base < to; base += 54) {
    const std::uint64_t span = std::min<std::uint64_t>(54, to - base);
    const std::uint64_t word = wordAt(in, base);
    // Bit i: a block type 2 (bits 01 after the final bit) at base + i.
    std::uint64_t dynamic = (~word >> 1) & (word >> 2);
    dynamic &= (std::uint64_t{1} << span) - 1;
    // Byte-aligned candidates in [base, base + span): the stored block's
    // length field at byte k (its header in the bits before), members.
    std::uint64_t best = UINT64_MAX;
    BoundaryKind best_kind = BoundaryKind::block;
    for (std::uint64_t k = (base + 7) / 8; k * 8 < base + span + 8 && k + 4 <= in.end; ++k) {
      const unsigned char* f = in.bytes + (k - in.first);
      if (members && k * 8 >= base && k * 8 < base + span && f[0] == 0x1F && f[1] == 0x8B &&
          f[2] == 8 && (f[3] & 0xE0) == 0) {
        if (k * 8 < best) {
          best = k * 8;
          best_kind = BoundaryKind::member;
        }
        break;
      }
      if ((f[0] ^ f[2]) != 0xFF || (f[1] ^ f[3]) != 0xFF) continue;
      // The canonical header: the three bits before the field, zero, as
      // are the bits of a header that starts earlier (at or after from).
      const std::uint64_t canonical = k * 8 - 3;
      if (canonical < base || canonical >= base + span) continue;
      if (inputBits(in, canonical, 3) != 0) continue;
      if (canonical < best) best = canonical;
      break;
    }
    while (dynamic != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(dynamic));
      dynamic &= dynamic - 1;
      const std::uint64_t p = base + i;
      if (p >= best) break;
      if (dynamicCandidate(in, p, wordAt(in, p), lengths)) {
        *found = {p, BoundaryKind::block};
        return true;
      }
    }
    if (best != UINT64_MAX) {
      *found = {best, best_kind};
      return true;
    }
  }
  return false;
}

}  // namespace plim
