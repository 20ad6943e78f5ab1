// The block finder (see block_finder.h).
//
// Most bit positions fail on their first 13 bits (a dynamic block type,
// at most 29 for both counts), which shifts of one word test for 48
// positions at once; the survivors, a fifth, fail mostly on the Kraft sum
// of their code-length code.  Less than one in a thousand gets as far as
// its code lengths, which are read once with the sums kept as they go (no
// sum over full, an end-of-block code, the literal/length code complete
// once its lengths are read); only a position that passes is read again
// by the full check, which alone decides.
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

// 0x80 in each byte of v that is zero, nothing elsewhere: exact, as no
// sum carries out of its byte.
PLIM_FORCE_INLINE std::uint64_t zeroBytes(std::uint64_t v) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7F;
  return ~(((v & low7) + low7) | v | low7);
}

// The bits i of a word's positions base + i that lie before bit x.
PLIM_FORCE_INLINE std::uint64_t positionsBefore(std::uint64_t x, std::uint64_t base) {
  if (x <= base) return 0;
  if (x - base >= 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (x - base)) - 1;
}

constexpr std::array<std::uint8_t, 128> makeReversed7() {
  std::array<std::uint8_t, 128> t{};
  for (unsigned v = 0; v < 128; ++v) {
    unsigned r = 0;
    for (unsigned b = 0; b < 7; ++b) r |= ((v >> b) & 1u) << (6 - b);
    t[v] = static_cast<std::uint8_t>(r);
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 128> reversed7 = makeReversed7();
static_assert(reversed7[1] == 64 && reversed7[3] == 96 && reversed7[127] == 127);

// Whether the code lengths after a complete code-length code at p may
// still make the codes a start needs: false only where the full check
// (readDynamicHeader and the sums after it) is bound to fail too.  A
// decoder's sums only grow, so the first over-full sum, a literal/length
// code done and not complete, a missing end-of-block code, a repeat past
// the counts or a header past the input ends it, mostly after a few
// lengths, where the full check reads them all before it sums.
bool mayBeStart(const ChunkInput& in, std::uint64_t p, std::uint64_t code_length_bits) {
  const std::uint32_t counts = inputBits(in, p + 3, 14);
  const std::uint32_t literal_count = 257 + (counts & 31);
  const std::uint32_t total = literal_count + 1 + ((counts >> 5) & 31);
  std::uint64_t at = p + 17 + 3 * ((counts >> 10) + 4);
  // The lengths past the count are zero in code_length_bits.
  std::uint8_t code_lengths[19];
  std::uint32_t per_length[8] = {};
  for (std::uint32_t i = 0; i < 19; ++i) {
    const auto len = static_cast<std::uint8_t>((code_length_bits >> (3 * i)) & 7);
    code_lengths[lengthOrder[i]] = len;
    ++per_length[len];
  }
  // The canonical codes, each spread over the slots of a 7-bit lookup
  // (complete, as the caller checked): the code's length, the width of
  // its repeat count, the count's base, the length it gives (or 16 for
  // the previous one).
  std::uint32_t next[8] = {};
  per_length[0] = 0;
  for (std::uint32_t len = 1, code = 0; len <= 7; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }
  std::uint32_t lookup[128];
  for (std::uint32_t s = 0; s < 19; ++s) {
    const std::uint32_t len = code_lengths[s];
    if (len == 0) continue;
    const std::uint32_t field = s < 16 ? 0 : s == 16 ? 2 : s == 17 ? 3 : 7;
    const std::uint32_t base = s < 16 ? 1 : s == 18 ? 11 : 3;
    const std::uint32_t gives = s <= 16 ? s : 0;
    const std::uint32_t entry = len | field << 4 | base << 8 | gives << 16;
    const std::uint32_t reversed = reversed7[next[len]++ << (7 - len)];
    for (std::uint32_t slot = reversed; slot < 128; slot += 1u << len) lookup[slot] = entry;
  }
  const std::uint64_t limit = in.end * 8;
  // The sums of the literal/length and of the distance lengths, a
  // complete code's 32768; every test of a length folded into one.
  std::uint32_t literal_sum = 0;
  std::uint32_t distance_sum = 0;
  std::uint32_t index = 0;
  std::uint32_t previous = 16;  // none: a repeat of it fails
  while (index < total) {
    const std::uint32_t peek = (at >> 3) + 8 <= in.end ? static_cast<std::uint32_t>(wordAt(in, at))
                                                       : inputBits(in, at, 14);
    const std::uint32_t entry = lookup[peek & 127];
    const std::uint32_t used = entry & 15;
    const std::uint32_t field = (entry >> 4) & 15;
    const std::uint32_t repeat = ((entry >> 8) & 255) + ((peek >> used) & ((1u << field) - 1));
    at += used + field;
    std::uint32_t value = entry >> 16;
    if (value == 16) value = previous;
    const std::uint32_t end = index + repeat;
    const std::uint32_t literals = std::min(end, std::max(index, literal_count)) - index;
    const std::uint32_t weight = value != 0 ? 32768u >> value : 0;
    literal_sum += literals * weight;
    distance_sum += (repeat - literals) * weight;
    const bool wrong = value == 16 || end > total || (index <= 256 && end > 256 && value == 0) ||
                       literal_sum > 32768 || distance_sum > 32768 ||
                       (end >= literal_count && literal_sum != 32768) || at > limit;
    if (wrong) return false;
    previous = value;
    index = end;
  }
  return true;
}

// Whether a dynamic block header at p passes every check (see the header),
// its counts in range.
bool dynamicCandidate(const ChunkInput& in, std::uint64_t p, std::uint32_t hclen_field,
                      std::uint32_t* lengths) {
  // The code-length code's Kraft sum first: most positions end there.
  // Four lengths per lookup, the lengths past the count masked off.
  const unsigned hclen = hclen_field + 4;
  const std::uint64_t w = wordAt(in, p + 17) & ((std::uint64_t{1} << (3 * hclen)) - 1);
  const std::uint32_t sum = kraftQuads[w & 0xFFF] + kraftQuads[(w >> 12) & 0xFFF] +
                            kraftQuads[(w >> 24) & 0xFFF] + kraftQuads[(w >> 36) & 0xFFF] +
                            kraftQuads[(w >> 48) & 0xFFF];
  if (PLIM_LIKELY(sum != 128)) return false;
  if (!mayBeStart(in, p, w)) return false;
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

// The scan goes 48 bit positions at a time, from a byte, with one word of
// the input bits from there: bit i of a mask stands for the position
// base + i.  The first 13 bits of every position (a dynamic block type,
// both counts at most 29) are tested at once by shifts of the word, which
// leaves a fifth of the positions, each then tested on its code-length
// code's Kraft sum; the stored candidates (a length and its complement,
// three zero bits before) and the member magic are found for the word's
// bytes at once too, as zero bytes of the word's differences.
bool findBoundary(const ChunkInput& in, std::uint64_t from, std::uint64_t to, bool members,
                  Boundary* found) noexcept {
  constexpr std::uint64_t bytes01 = 0x0101010101010101;
  const std::uint64_t limit = in.end * 8;
  if (to > limit) to = limit;
  // A stored header or a member header needs its four bytes in the input.
  const std::uint64_t stored_end = limit >= 35 ? limit - 35 + 1 : 0;
  const std::uint64_t member_end = limit >= 32 ? limit - 32 + 1 : 0;
  std::uint32_t lengths[LENGTHS_MAX];
  for (std::uint64_t base = from & ~std::uint64_t{7}; base < to; base += 48) {
    const unsigned char* at = in.bytes + ((base >> 3) - in.first);
    const std::uint64_t w = load64Little(at);
    const std::uint64_t window =
        positionsBefore(to, base) & ~positionsBefore(from, base) & ((std::uint64_t{1} << 48) - 1);
    const std::uint64_t counts_over = ((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7)) |
                                      ((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12));
    std::uint64_t dynamic = (~w >> 1) & (w >> 2) & ~counts_over & window;
    // Bit 8j + 7: bytes k and k + 1 the complements of k + 2 and k + 3,
    // for k = base / 8 + 1 + j, whose canonical header is at base + 8j + 5.
    const std::uint64_t agree = zeroBytes(~(load64Little(at + 1) ^ load64Little(at + 3)));
    const std::uint64_t header_zero = ~(w | (w >> 1) | (w >> 2));
    std::uint64_t others =
        ((agree & (agree >> 8)) >> 2) & header_zero & window & positionsBefore(stored_end, base);
    if (members) {
      // Bit 8j: 0x1F 0x8B at byte base / 8 + j.
      std::uint64_t magic =
          zeroBytes(w ^ (0x1F * bytes01)) & (zeroBytes(w ^ (0x8B * bytes01)) >> 8);
      magic = (magic >> 7) & window & positionsBefore(member_end, base);
      while (magic != 0) {
        const auto i = static_cast<unsigned>(std::countr_zero(magic));
        magic &= magic - 1;
        if (at[i / 8 + 2] == 8 && (at[i / 8 + 3] & 0xE0) == 0) {
          others |= std::uint64_t{1} << i;
          break;
        }
      }
    }
    // Dynamic candidates before the first of the others.
    if (others != 0) dynamic &= (others & (0 - others)) - 1;
    while (dynamic != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(dynamic));
      dynamic &= dynamic - 1;
      const std::uint64_t p = base + i;
      if (dynamicCandidate(in, p, static_cast<std::uint32_t>(w >> (i + 13)) & 15, lengths)) {
        *found = {p, BoundaryKind::block};
        return true;
      }
    }
    if (others != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(others));
      const bool member = (i & 7) == 0;
      *found = {base + i, member ? BoundaryKind::member : BoundaryKind::block};
      return true;
    }
  }
  return false;
}

}  // namespace plim
