// The table builder against its contract: the known shapes of the fixed
// tables, the edge cases of incomplete, over-subscribed and empty codes,
// root widths, release order and memory failures, and every code of random
// complete codes found by walking the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "decompress/decode_formats.h"
#include "decompress/decode_tables.h"
#include "test_support.h"

namespace {

using plim::DecodeEntry;
using plim_test::AuditedAllocator;

struct Tables {
  AuditedAllocator allocator;
  StreamRecord z{};
  Tables() { allocator.install(z); }
};

// The canonical codes of RFC 1951, 3.2.2: code[s] for each symbol.
std::vector<std::uint32_t> canonicalCodes(const std::vector<std::uint32_t>& lengths) {
  std::array<std::uint32_t, 16> count{};
  for (auto len : lengths) ++count[len];
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

std::uint32_t reversed(std::uint32_t code, std::uint32_t length) {
  std::uint32_t r = 0;
  for (std::uint32_t i = 0; i < length; ++i) r |= ((code >> i) & 1) << (length - 1 - i);
  return r;
}

// Walks the tables with the input bits `bits` (first bit lowest) the way the
// code decoder does; returns the final entry's word and the bits it
// consumed.  *far tells whether a far link was followed.
std::uint32_t walk(const DecodeEntry* root, std::uint32_t root_bits, std::uint32_t bits,
                   std::uint32_t* consumed, bool* far = nullptr) {
  const DecodeEntry* table = root;
  std::uint32_t width = root_bits;
  *consumed = 0;
  for (;;) {
    const std::uint32_t slot = bits & plim::bitMasks[width];
    const std::uint32_t e = table[slot].packed;
    const std::uint32_t used = plim::entryUsedBits(e);
    bits >>= used;
    *consumed += used;
    if (!plim::entryIsLink(e)) return e;
    if (far != nullptr && (e & plim::PACKED_FAR)) *far = true;
    table = plim::tablesLinked(root, table, width, slot);
    width = plim::entryLinkWidth(e);
  }
}

enum class Kind { LITERAL, BASE, END, INVALID, LINK };

// What an entry's word stands for; bases of distance codes may have the
// literal flag's bit set, so the code's kind is given.
Kind kindOf(std::uint32_t e, bool literal_code = true) {
  if (!(e & plim::PACKED_SPECIAL)) {
    return literal_code && (e & plim::PACKED_LITERAL) ? Kind::LITERAL : Kind::BASE;
  }
  if (plim::entryIsLink(e)) return Kind::LINK;
  return e & plim::PACKED_END ? Kind::END : Kind::INVALID;
}

TEST(DecodeTables, FixedLiteralTableShape) {
  std::uint32_t literal_bits, distance_bits;
  const DecodeEntry* literal;
  const DecodeEntry* distance;
  EXPECT_EQ(plim::tablesForFixed(&literal_bits, &distance_bits, &literal, &distance), STATUS_OK);
  EXPECT_TRUE(plim::tablesFixedReady());
  EXPECT_EQ(plim::tablesFixedPoolLeft(), 0u);
  ASSERT_EQ(literal_bits, 9u);
  ASSERT_EQ(distance_bits, 5u);

  // Symbol 256 is the 7-bit code 0000000.
  EXPECT_EQ(kindOf(literal[0].packed), Kind::END);
  EXPECT_EQ(plim::entryUsedBits(literal[0].packed), 7u);
  EXPECT_EQ(plim::entrySymbol(literal[0].packed), 256u);

  const auto codes = canonicalCodes(std::vector<std::uint32_t>(
      plim::decodeFixedLiteralLengths.begin(), plim::decodeFixedLiteralLengths.end()));
  for (std::uint32_t s = 0; s < 288; ++s) {
    const std::uint32_t len = plim::decodeFixedLiteralLengths[s];
    const std::uint32_t bits = reversed(codes[s], len);
    // The root holds every code: nine bits are the longest.
    EXPECT_NE(kindOf(literal[bits].packed), Kind::LINK) << s;
    std::uint32_t consumed;
    const std::uint32_t e = walk(literal, 9, bits, &consumed);
    EXPECT_EQ(consumed, len) << s;
    if (s < 256) {
      EXPECT_EQ(kindOf(e), Kind::LITERAL);
      EXPECT_EQ(plim::entrySymbol(e), s);
    } else if (s == 256) {
      EXPECT_EQ(kindOf(e), Kind::END);
    } else if (s < 286) {
      EXPECT_EQ(kindOf(e), Kind::BASE) << s;
      EXPECT_EQ(plim::entryExtraBits(e), plim::decodeLengthExtra[s - 257]) << s;
      EXPECT_EQ(plim::entryBase(e), plim::decodeLengthBase[s - 257]);
    } else {
      EXPECT_EQ(kindOf(e), Kind::INVALID) << s;  // 286 and 287 decode as invalid
    }
  }
}

TEST(DecodeTables, FixedDistanceTableShape) {
  std::uint32_t literal_bits, distance_bits;
  const DecodeEntry* literal;
  const DecodeEntry* distance;
  plim::tablesForFixed(&literal_bits, &distance_bits, &literal, &distance);
  EXPECT_EQ(kindOf(distance[0].packed, false), Kind::BASE);
  EXPECT_EQ(plim::entryBase(distance[0].packed), 1u);
  for (std::uint32_t s = 0; s < 30; ++s) {
    const std::uint32_t e = distance[reversed(s, 5)].packed;
    EXPECT_EQ(kindOf(e, false), Kind::BASE);
    EXPECT_EQ(plim::entryExtraBits(e), plim::decodeDistanceExtra[s]);
    EXPECT_EQ(plim::entryBase(e), plim::decodeDistanceBase[s]);
    EXPECT_EQ(plim::entryUsedBits(e), 5u);
  }
  EXPECT_EQ(kindOf(distance[15].packed, false), Kind::INVALID);  // symbols 30 and 31
  EXPECT_EQ(kindOf(distance[31].packed, false), Kind::INVALID);
}

TEST(DecodeTables, EdgeCasesOfTheSpecificBuilders) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> lengths;
    int status;
    const char* message;
  };
  std::vector<std::uint32_t> zeros19(19, 0);
  std::vector<std::uint32_t> three_ones(19, 0);
  three_ones[0] = three_ones[1] = three_ones[2] = 1;
  std::vector<std::uint32_t> two_of_two(19, 0);
  two_of_two[3] = two_of_two[4] = 2;
  for (const Case& c : {
           Case{"all zero", zeros19, STATUS_DATA_ERROR, "incomplete dynamic bit lengths tree"},
           Case{"three ones", three_ones, STATUS_DATA_ERROR,
                "oversubscribed dynamic bit lengths tree"},
           Case{"incomplete", two_of_two, STATUS_DATA_ERROR, "incomplete dynamic bit lengths tree"},
       }) {
    SCOPED_TRACE(c.name);
    Tables t;
    std::uint32_t bits = 7;
    DecodeEntry* table = nullptr;
    EXPECT_EQ(plim::tablesForLengthCodes(c.lengths.data(), &bits, &table, &t.z), c.status);
    EXPECT_STREQ(t.z.message, c.message);
    EXPECT_EQ(t.allocator.live(), 0u);
  }

  // Over-subscription allocates nothing, but the root width is already set.
  {
    Tables t;
    std::uint32_t bits = 7;
    DecodeEntry* table = nullptr;
    plim::tablesBuild(three_ones.data(), 19, 19, nullptr, nullptr, &table, &bits, &t.z);
    EXPECT_EQ(bits, 1u);
    EXPECT_EQ(t.allocator.requests(), 0);
  }

  // One code of length 1 for symbol 18: both one-bit patterns carry 18.
  {
    Tables t;
    std::vector<std::uint32_t> lengths(19, 0);
    lengths[18] = 1;
    std::uint32_t bits = 7;
    DecodeEntry* table = nullptr;
    ASSERT_EQ(plim::tablesForLengthCodes(lengths.data(), &bits, &table, &t.z), STATUS_OK);
    ASSERT_EQ(bits, 1u);
    EXPECT_EQ(kindOf(table[0].packed), Kind::LITERAL);
    EXPECT_EQ(plim::entryUsedBits(table[0].packed), 1u);
    EXPECT_EQ(plim::entrySymbol(table[0].packed), 18u);
    EXPECT_EQ(kindOf(table[1].packed), Kind::INVALID);
    EXPECT_EQ(plim::entryUsedBits(table[1].packed), 1u);
    EXPECT_EQ(plim::entrySymbol(table[1].packed), 18u);
    plim::tablesFree(table, &t.z);
  }
}

TEST(DecodeTables, RootWidthFollowsTheShortestAndLongestCodes) {
  Tables t;
  // Four codes of length 2 and eight of length 5 would be over-full; use a
  // complete code with lengths 1..5: 1, 2, 3, 4, 5, 5.
  std::vector<std::uint32_t> short_code = {1, 2, 3, 4, 5, 5};
  std::uint32_t bits = 9;
  DecodeEntry* table = nullptr;
  ASSERT_EQ(plim::tablesBuild(short_code.data(), 6, 0, plim::decodeDistanceBase.data(),
                              plim::decodeDistanceExtra.data(), &table, &bits, &t.z),
            STATUS_OK);
  EXPECT_EQ(bits, 5u);
  plim::tablesFree(table, &t.z);

  // 256 codes of length 8: a requested width of 6 is raised to 8.
  std::vector<std::uint32_t> long_code(256, 8);
  bits = 6;
  ASSERT_EQ(plim::tablesBuild(long_code.data(), 256, 256, nullptr, nullptr, &table, &bits, &t.z),
            STATUS_OK);
  EXPECT_EQ(bits, 8u);
  plim::tablesFree(table, &t.z);
}

TEST(DecodeTables, DistanceCodesOfDynamicBlocks) {
  auto build = [](std::uint32_t literal_count, std::vector<std::uint32_t> distance_lengths,
                  int* status, std::uint32_t* distance_bits, const char** message) {
    Tables t;
    std::vector<std::uint32_t> lengths(literal_count, 0);
    lengths[0] = 1;
    lengths[256] = 1;
    lengths.insert(lengths.end(), distance_lengths.begin(), distance_lengths.end());
    std::uint32_t literal_bits = 9;
    *distance_bits = 6;
    DecodeEntry* literal = nullptr;
    DecodeEntry* distance = nullptr;
    *status = plim::tablesForDynamic(
        literal_count, static_cast<std::uint32_t>(distance_lengths.size()), lengths.data(),
        &literal_bits, distance_bits, &literal, &distance, &t.z);
    *message = t.z.message;
    plim::tablesFree(literal, &t.z);
    plim::tablesFree(distance, &t.z);
  };
  int status;
  std::uint32_t bits;
  const char* message;
  build(257, {0}, &status, &bits, &message);
  EXPECT_EQ(status, STATUS_OK);
  EXPECT_EQ(bits, 0u);
  build(258, {0}, &status, &bits, &message);
  EXPECT_EQ(status, STATUS_DATA_ERROR);
  EXPECT_STREQ(message, "empty distance tree with lengths");
  build(258, {1}, &status, &bits, &message);  // a single one-bit code
  EXPECT_EQ(status, STATUS_OK);
  EXPECT_EQ(bits, 1u);
  build(258, {2, 2, 2}, &status, &bits, &message);
  EXPECT_EQ(status, STATUS_DATA_ERROR);
  EXPECT_STREQ(message, "incomplete distance tree");
  build(258, {1, 1, 1}, &status, &bits, &message);
  EXPECT_EQ(status, STATUS_DATA_ERROR);
  EXPECT_STREQ(message, "oversubscribed distance tree");
}

// Allocation hook that records the order of requests and releases.
struct Recorder {
  std::vector<void*> allocated;
  std::vector<void*> freed;
  static void* alloc(void* context, std::uint32_t items, std::uint32_t size) {
    void* p = ::operator new (std::size_t{items} * size);
    static_cast<Recorder*>(context)->allocated.push_back(p);
    return p;
  }
  static void release(void* context, void* p) {
    static_cast<Recorder*>(context)->freed.push_back(p);
    ::operator delete(p);
  }
};

TEST(DecodeTables, ReleasesNewestFirst) {
  Recorder recorder;
  StreamRecord z{};
  z.alloc_hook = Recorder::alloc;
  z.free_hook = Recorder::release;
  z.hook_context = &recorder;
  std::vector<std::uint32_t> lengths(plim::decodeFixedLiteralLengths.begin(),
                                     plim::decodeFixedLiteralLengths.end());
  std::uint32_t bits = 7;
  DecodeEntry* table = nullptr;
  plim::tablesBuild(lengths.data(), 288, 257, plim::decodeLengthBase.data(),
                    plim::decodeLengthExtra.data(), &table, &bits, &z);
  ASSERT_EQ(recorder.allocated.size(), 1u + 76 + 28);
  plim::tablesFree(table, &z);
  std::vector<void*> expected(recorder.allocated.rbegin(), recorder.allocated.rend());
  EXPECT_EQ(recorder.freed, expected);
}

// A random complete code: split leaves of a binary tree until the symbols
// run out, never deeper than 15.
std::vector<std::uint32_t> randomCompleteCode(plim_test::Random& random, std::uint32_t symbols) {
  std::vector<std::uint32_t> leaves = {1, 1};
  while (leaves.size() < symbols) {
    const std::size_t i = random.between(0, static_cast<std::uint32_t>(leaves.size() - 1));
    if (leaves[i] >= 15) {
      // Deepest possible: split the shallowest leaf instead.
      const auto it = std::min_element(leaves.begin(), leaves.end());
      if (*it >= 15) break;
      *it += 1;
      leaves.push_back(*it);
      continue;
    }
    leaves[i] += 1;
    leaves.push_back(leaves[i]);
  }
  // Scatter the lengths over the symbols, some left at zero.
  std::vector<std::uint32_t> lengths(symbols + random.between(0, 8), 0);
  std::vector<std::size_t> slots(lengths.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
  for (std::size_t i = slots.size(); i > 1; --i) {
    std::swap(slots[i - 1], slots[random.between(0, static_cast<std::uint32_t>(i - 1))]);
  }
  for (std::size_t i = 0; i < leaves.size(); ++i) lengths[slots[i]] = leaves[i];
  return lengths;
}

TEST(DecodeTables, EveryCodeOfRandomCompleteCodesIsFound) {
  const std::uint64_t seed = 0xC0DE5EEDu;
  plim_test::Random random(seed);
  // Both kinds of link are met: near ones in the sub-table run, and far
  // ones where a narrow planned root leaves no room for a wider one.
  bool far_seen = false;
  bool near_seen = false;
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t symbols = random.between(2, 280);
    std::vector<std::uint32_t> lengths = randomCompleteCode(random, symbols);
    if (lengths.size() > plim::CODE_COUNT_MAX) lengths.resize(plim::CODE_COUNT_MAX);
    // Truncating may have dropped leaves: rebuild until complete.
    std::uint64_t kraft = 0;
    for (auto len : lengths) kraft += len ? (std::uint64_t{1} << (15 - len)) : 0;
    if (kraft != (1u << 15)) continue;
    const std::uint32_t count = static_cast<std::uint32_t>(lengths.size());
    const std::uint32_t requested = random.between(1, 10);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " root " +
                 std::to_string(requested));

    Tables t;
    std::uint32_t bits = requested;
    DecodeEntry* table = nullptr;
    // Symbols stand for themselves: value s, op 0 below 256.
    ASSERT_EQ(
        plim::tablesBuild(lengths.data(), count, count, nullptr, nullptr, &table, &bits, &t.z),
        STATUS_OK);
    const auto codes = canonicalCodes(lengths);
    for (std::uint32_t s = 0; s < count; ++s) {
      if (lengths[s] == 0) continue;
      // Any bits after the code must not matter.
      const std::uint32_t after = random.between(0, 0xFFFF) << lengths[s];
      std::uint32_t consumed;
      bool far = false;
      const std::uint32_t e =
          walk(table, bits, reversed(codes[s], lengths[s]) | after, &consumed, &far);
      ASSERT_EQ(consumed, lengths[s]) << "symbol " << s;
      ASSERT_EQ(plim::entrySymbol(e), s);
      ASSERT_EQ(kindOf(e), s < 256 ? Kind::LITERAL : Kind::END);
      if (consumed > bits) (far ? far_seen : near_seen) = true;
    }
    plim::tablesFree(table, &t.z);
  }
  EXPECT_TRUE(far_seen);
  EXPECT_TRUE(near_seen);
}

TEST(DecodeTables, EveryFailingAllocationReleasesThePartialBuild) {
  std::vector<std::uint32_t> lengths(plim::decodeFixedLiteralLengths.begin(),
                                     plim::decodeFixedLiteralLengths.end());
  for (int k = 1; k <= 105; ++k) {
    AuditedAllocator allocator(k);
    StreamRecord z{};
    allocator.install(z);
    std::uint32_t bits = 7;
    DecodeEntry* table = nullptr;
    EXPECT_EQ(plim::tablesBuild(lengths.data(), 288, 257, plim::decodeLengthBase.data(),
                                plim::decodeLengthExtra.data(), &table, &bits, &z),
              STATUS_MEMORY_ERROR)
        << k;
    EXPECT_EQ(allocator.live(), 0u) << k;
  }
}

}  // namespace
