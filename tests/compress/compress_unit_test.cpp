// White-box tests of the encoder's units with sharp contracts: the code
// tables, the bit writer against a plain 16-bit one, the tree builder, the
// run-length coding of code lengths, the flush helpers and the tally.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/compressor_state.h"
#include "compress/encoder_tables.h"
#include "compress/huffman_trees.h"
#include "compress/match_walk.h"
#include "compress/sliding_window.h"
#include "compress_harness.h"

namespace {

using namespace plim;
using plim_test::Bytes;

// A live compressor whose state the tests reach into.
struct Compressor {
  StreamRecord record{};
  Bytes out = Bytes(1 << 20);
  explicit Compressor(int level = 6, int memory = 8) {
    EXPECT_EQ(deflateInit2(&record, level, METHOD_DEFLATED, 15, memory, 0), STATUS_OK);
    record.out_next = out.data();
    record.out_left = static_cast<std::uint32_t>(out.size());
  }
  ~Compressor() { deflateEnd(&record); }
  CompressorState& s() { return *static_cast<CompressorState*>(record.internal); }
  Bytes pending() { return Bytes(s().pending_buffer, s().pending_buffer + s().pending_count); }
};

TEST(Tables, LengthsAndDistances) {
  // Length 258 is symbol 285 without extra bits; 257 is 284 with extra 30.
  EXPECT_EQ(lengthCodeMap[258 - 3], 28);
  EXPECT_EQ(lengthExtraBits[28], 0);
  EXPECT_EQ(lengthCodeMap[257 - 3], 27);
  EXPECT_EQ(257 - 3 - lengthBase[27], 30);
  for (unsigned len = 3; len <= 258; ++len) {
    const unsigned c = lengthCodeMap[len - 3];
    EXPECT_LT(len - 3 - lengthBase[c], 1u << lengthExtraBits[c] | (c == 28 ? 256u : 0u)) << len;
  }
  // Distance 256 (d 255) is code 15, distance 257 (d 256) code 16.
  EXPECT_EQ(distanceCode(255), 15u);
  EXPECT_EQ(distanceCode(256), 16u);
  for (unsigned d = 0; d < 32768; ++d) {
    const unsigned c = distanceCode(d);
    ASSERT_GE(d, distanceBase[c]);
    ASSERT_LT(d - distanceBase[c], 1u << distanceExtraBits[c]) << d;
    ASSERT_EQ(distanceCodeFlat(d), c) << d;
  }
}

// The 64-bit accumulator hands out exactly the bytes a 16-bit accumulator
// that spills two bytes at a time would, once settled after each group.
TEST(BitWriter, MatchesASixteenBitWriter) {
  Compressor c;
  CompressorState& s = c.s();
  plim_test::Random rng(17);
  std::uint32_t ref_buffer = 0;
  int ref_count = 0;
  Bytes ref;
  for (int group = 0; group < 2000; ++group) {
    const int puts = static_cast<int>(rng.between(1, 20));
    for (int k = 0; k < puts; ++k) {
      const int n = static_cast<int>(rng.between(1, 16));
      const std::uint32_t v = static_cast<std::uint32_t>(rng.next()) & ((1u << n) - 1);
      bitsPut(s, v, n);
      if (ref_count > 16 - n) {
        ref_buffer |= v << ref_count;
        ref.push_back(ref_buffer & 0xFF);
        ref.push_back((ref_buffer >> 8) & 0xFF);
        ref_buffer = (v & 0xFFFF) >> (16 - ref_count);
        ref_count += n - 16;
      } else {
        ref_buffer |= v << ref_count;
        ref_count += n;
      }
      ref_buffer &= 0xFFFF;
    }
    bitsSettle(s);
    ASSERT_EQ(s.bit_count, ref_count) << group;
    ASSERT_EQ(s.bit_buffer, ref_buffer) << group;
    ASSERT_TRUE(c.pending() == ref) << group;
    if (s.pending_count > 60000) {
      s.pending_count = 0;
      ref.clear();
    }
  }
  // Exactly 16 bits stay in the accumulator.
  s.pending_count = 0;
  bitsWindup(s);
  s.pending_count = 0;
  bitsPut(s, 0x1FF, 9);
  bitsPut(s, 0x55, 7);
  bitsSettle(s);
  EXPECT_EQ(s.bit_count, 16);
  EXPECT_EQ(s.pending_count, 0);
  bitsFlush(s);
  EXPECT_EQ(c.pending(), (Bytes{0xFF, 0xAB}));
}

// A block long enough for the fast symbol writer (its wide stores) gives
// the bytes of a plain writer that sends one bit at a time, first bit
// lowest, whatever the host's byte order; so does a short block, which
// takes the simple writer.  The block starts with bits already held, as
// after a block header.
TEST(BitWriter, SymbolWritersSendTheBitsInOrder) {
  for (const int symbols : {1000, 100}) {
    Compressor c;
    CompressorState& s = c.s();
    s.stream = &c.record;
    plim_test::Random rng(static_cast<std::uint64_t>(symbols));
    Bytes ref;
    std::uint64_t ref_bits = 0;
    auto send = [&](std::uint32_t value, int n) {
      for (int i = 0; i < n; ++i, ++ref_bits) {
        if (ref_bits % 8 == 0) ref.push_back(0);
        ref.back() = static_cast<unsigned char>(ref.back() | ((value >> i) & 1u) << (ref_bits % 8));
      }
    };
    const std::uint32_t header = 0x5;
    bitsPut(s, header, 3);
    send(header, 3);
    encoderResetBlock(s);
    for (int k = 0; k < symbols; ++k) {
      if (rng.between(0, 2) == 0) {
        const unsigned lc = static_cast<unsigned>(rng.between(0, 255));
        const unsigned distance = static_cast<unsigned>(rng.between(1, 32768));
        encoderTally(s, distance, lc);
        const unsigned code = lengthCodeMap[lc];
        const TreeNode& length = staticLiteralTree[END_OF_BLOCK + 1 + code];
        send(length.code, length.bits);
        send(lengthExtraValue[lc], lengthExtraBits[code]);
        const unsigned dc = distanceCode(distance - 1);
        send(staticDistanceTree[dc].code, staticDistanceTree[dc].bits);
        send(distance - 1 - distanceBase[dc], distanceExtraBits[dc]);
      } else {
        const unsigned byte = static_cast<unsigned>(rng.between(0, 255));
        encoderTally(s, 0, byte);
        send(staticLiteralTree[byte].code, staticLiteralTree[byte].bits);
      }
    }
    send(staticLiteralTree[END_OF_BLOCK].code, staticLiteralTree[END_OF_BLOCK].bits);
    // Room for the writer: at most 31 bits a symbol with the fixed codes.
    s.static_bits = 31u * static_cast<std::uint32_t>(symbols);
    encoderWriteSymbols(s, staticLiteralTree.data(), staticDistanceTree.data());
    bitsWindup(s);
    EXPECT_TRUE(c.pending() == ref) << symbols << " symbols";
  }
}

// Builds the literal tree from counts and returns the code lengths.
std::vector<int> buildLengths(CompressorState& s, TreeDesc& desc, const std::vector<int>& counts) {
  encoderResetBlock(s);
  for (int n = 0; n < desc.info->symbols; ++n) desc.nodes[n].count = 0;
  for (std::size_t n = 0; n < counts.size(); ++n) {
    desc.nodes[n].count = static_cast<std::uint16_t>(counts[n]);
  }
  s.optimal_bits = s.static_bits = 0;
  treeBuild(s, desc);
  std::vector<int> lengths(static_cast<std::size_t>(desc.info->symbols));
  for (int n = 0; n < desc.info->symbols; ++n) lengths[n] = desc.nodes[n].bits;
  return lengths;
}

double kraft(const std::vector<int>& lengths) {
  double sum = 0;
  for (int b : lengths) {
    if (b != 0) sum += 1.0 / static_cast<double>(1u << b);
  }
  return sum;
}

TEST(Trees, ForcedSymbols) {
  Compressor c;
  CompressorState& s = c.s();
  // No distance at all: codes 0 and 1, one bit each.
  auto lengths = buildLengths(s, s.distance_desc, {});
  EXPECT_EQ(lengths[0], 1);
  EXPECT_EQ(lengths[1], 1);
  EXPECT_EQ(s.distance_desc.last_code, 1);
  // Only code 0: code 1 is added; only code 1: code 2; only c >= 2: code 0.
  lengths = buildLengths(s, s.distance_desc, {5});
  EXPECT_EQ(lengths[1], 1);
  EXPECT_EQ(s.distance_desc.last_code, 1);
  lengths = buildLengths(s, s.distance_desc, {0, 5});
  EXPECT_EQ(lengths[2], 1);
  EXPECT_EQ(s.distance_desc.last_code, 2);
  lengths = buildLengths(s, s.distance_desc, {0, 0, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(lengths[0], 1);
  EXPECT_EQ(lengths[7], 1);
  EXPECT_EQ(s.distance_desc.last_code, 7);
  // Only the end of block: symbols 0 and 256.
  std::vector<int> eob(257, 0);
  eob[256] = 1;
  lengths = buildLengths(s, s.literal_desc, eob);
  EXPECT_EQ(lengths[0], 1);
  EXPECT_EQ(lengths[256], 1);
}

TEST(Trees, LengthsAreLimited) {
  Compressor c;
  CompressorState& s = c.s();
  // Fibonacci counts over 24 symbols want codes up to 23 bits long.
  std::vector<int> counts(24);
  counts[0] = counts[1] = 1;
  for (std::size_t n = 2; n < counts.size(); ++n) counts[n] = counts[n - 1] + counts[n - 2];
  const auto lengths = buildLengths(s, s.literal_desc, counts);
  std::uint32_t cost = 0;
  for (std::size_t n = 0; n < counts.size(); ++n) {
    EXPECT_GE(lengths[n], 1);
    EXPECT_LE(lengths[n], 15);
    if (n > 0) {
      EXPECT_LE(lengths[n], lengths[n - 1]) << "rarer symbols get longer codes";
    }
    cost += static_cast<std::uint32_t>(counts[n] * lengths[n]);
  }
  EXPECT_DOUBLE_EQ(kraft(lengths), 1.0);
  EXPECT_EQ(s.optimal_bits, cost);
  // The code-length code is limited to 7 bits.
  std::vector<int> small(19);
  small[0] = small[1] = 1;
  for (std::size_t n = 2; n < small.size(); ++n) small[n] = small[n - 1] + small[n - 2];
  const auto short_lengths = buildLengths(s, s.lengths_desc, small);
  for (std::size_t n = 0; n < 19; ++n) EXPECT_LE(short_lengths[n], 7);
  EXPECT_DOUBLE_EQ(kraft(short_lengths), 1.0);
}

// treeScanLengths counts the code-length symbols of each run.
std::vector<int> scanCounts(CompressorState& s, const std::vector<int>& lengths) {
  for (int n = 0; n < LENGTHS_SYMBOLS; ++n) s.lengths_tree[n].count = 0;
  TreeNode* tree = s.literal_tree;
  for (std::size_t n = 0; n < lengths.size(); ++n)
    tree[n].bits = static_cast<std::uint16_t>(lengths[n]);
  treeScanLengths(s, tree, static_cast<int>(lengths.size()) - 1);
  std::vector<int> counts(LENGTHS_SYMBOLS);
  for (int n = 0; n < LENGTHS_SYMBOLS; ++n) counts[n] = s.lengths_tree[n].count;
  return counts;
}

TEST(Trees, RunsOfCodeLengths) {
  Compressor c;
  CompressorState& s = c.s();
  // A 3, then eight 5s: 3; 5; 16 (six repeats); 5.
  std::vector<int> lengths = {3, 5, 5, 5, 5, 5, 5, 5, 5};
  auto counts = scanCounts(s, lengths);
  EXPECT_EQ(counts[3], 1);
  EXPECT_EQ(counts[5], 2);
  EXPECT_EQ(counts[16], 1);
  // 150 zeros: 18 (138), 18 (12); 140 zeros: 18 (138), 0, 0.
  counts = scanCounts(s, std::vector<int>(150, 0));
  EXPECT_EQ(counts[18], 2);
  EXPECT_EQ(counts[0], 0);
  counts = scanCounts(s, std::vector<int>(140, 0));
  EXPECT_EQ(counts[18], 1);
  EXPECT_EQ(counts[0], 2);
  // 7 zeros: 17.
  counts = scanCounts(s, std::vector<int>(7, 0));
  EXPECT_EQ(counts[17], 1);
}

TEST(Encoder, AlignSendsASecondBlockAfterAShortEndOfBlock) {
  for (int eob : {3, 4, 7, 8}) {
    Compressor c;
    CompressorState& s = c.s();
    s.last_eob_bits = eob;
    // 5 + 10 bits: 7 bits stay after the first empty block's flush, more
    // than eob + 2 exactly when eob <= 4.
    bitsPut(s, 0, 5);
    encoderAlign(s);
    const int blocks = (s.compressed_bits == 20) ? 2 : 1;
    EXPECT_EQ(blocks, eob <= 4 ? 2 : 1) << eob;
    EXPECT_EQ(s.last_eob_bits, 7);
  }
}

TEST(Encoder, DataKindThresholds) {
  Compressor c;
  CompressorState& s = c.s();
  s.stream = &c.record;
  auto kind = [&](int binary, int text) {
    encoderResetBlock(s);
    s.literal_tree[0].count = static_cast<std::uint16_t>(binary);
    s.literal_tree[static_cast<int>('a')].count = static_cast<std::uint16_t>(text);
    encoderDetectDataKind(s);
    return c.record.data_kind;
  };
  EXPECT_EQ(kind(10, 40), DATA_TEXT);
  EXPECT_EQ(kind(11, 40), DATA_BINARY);
  EXPECT_EQ(kind(0, 0), DATA_TEXT);
}

TEST(Encoder, TallyEndsBlocks) {
  for (int level : {1, 3}) {
    Compressor c(level, 8);
    CompressorState& s = c.s();
    // Literals that cover much input cheaply, as if each were far matches:
    // the estimate runs at multiples of 4096 symbols, from level 3 on.
    s.position = 100000;
    s.block_origin = 0;
    int ended_at = 0;
    for (int n = 1; n <= 16383; ++n) {
      if (encoderTally(s, 0, 'a')) {
        ended_at = n;
        break;
      }
    }
    EXPECT_EQ(ended_at, level >= 3 ? 4096 : 16383) << level;
  }
}

TEST(Dictionary, SecondDictionaryLeavesNoStaleStrings) {
  Compressor c;
  Bytes first(2000);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<unsigned char>(i * 7 % 251);
  const Bytes second = {'s', 'h', 'o', 'r', 't', ' ', 'o', 'n', 'e'};
  ASSERT_EQ(deflateSetDictionary(&c.record, first.data(), 2000), STATUS_OK);
  ASSERT_EQ(deflateSetDictionary(&c.record, second.data(), 9), STATUS_OK);
  const CompressorState& s = c.s();
  EXPECT_EQ(s.position, 9u);
  for (unsigned h = 0; h < s.hash_count; ++h) ASSERT_LT(s.hash_heads[h], 9u) << h;
}

// A walk started ahead with start length 2 and the full budget, stopped
// anywhere, then settled to a start length b (and the budget cut to a
// quarter or not) and run to its end, finds exactly what a search with
// that start length and budget finds: the property the lazy routine's
// walks ahead (and walks on other threads) rest on.  With skip links (the
// link of each link) every walk and search finds the same again.
TEST(Walks, SettledWalkFindsWhatTheSearchFinds) {
#ifdef PLIM_TEST_SANITIZE
  constexpr unsigned kPositions = 40;
#else
  constexpr unsigned kPositions = 250;
#endif
  struct Row {
    unsigned budget, stop;
  };
  // The lazy levels' budgets and stop lengths.
  const Row rows[] = {{16, 16}, {32, 32}, {128, 128}, {256, 128}, {1024, 258}, {4096, 258}};
  for (const char* name : {"alice29.txt", "kennedy.xls", "ptt5"}) {
    SCOPED_TRACE(name);
    Compressor c(9, 8);
    CompressorState& s = c.s();
    const Bytes data = plim_test::readFile(plim_test::sharedDir() / "corpus" / name);
    // Below window_span no chain link is ever overwritten, so every walk
    // sees its chains as they were when its position was indexed.
    const unsigned n = s.window_span - 512;
    ASSERT_GE(data.size(), n + MATCH_MAX + 8u);
    std::memcpy(s.window, data.data(), n + MATCH_MAX + 8);
    std::vector<unsigned> first(n);
    windowHashPrime(s, 0);
    for (unsigned p = 0; p < n; ++p) first[p] = windowInsert(s, p);
    std::vector<std::uint16_t> skip(s.window_span);
    for (unsigned i = 0; i < s.window_span; ++i) skip[i] = s.chain[s.chain[i] & s.window_mask];
    const WalkSpace plain{s.window, s.chain, s.window_mask};
    const WalkSpace skipping{s.window, s.chain, s.window_mask, skip.data()};
    plim_test::Random rng(99);
    for (unsigned t = 0; t < kPositions; ++t) {
      const unsigned q = rng.between(1000, n - 1);
      if (first[q] == 0) continue;
      for (const Row& row : rows) {
        for (unsigned b : {2u, 3u, 4u, 5u, 8u, 31u, 32u, 100u}) {
          if (b >= row.stop) continue;
          for (bool cut : {false, true}) {
            const unsigned budget = cut ? row.budget / 4 : row.budget;
            unsigned direct_origin = 1u << 30;
            const unsigned direct = matchWalk(s.window, s.chain, s.window_mask, q, first[q], 0, b,
                                              budget, row.stop, direct_origin);
            unsigned skipped_origin = 1u << 30;
            const unsigned skipped =
                matchWalk(s.window, s.chain, s.window_mask, q, first[q], 0, b, budget, row.stop,
                          skipped_origin, nullptr, skip.data());
            ASSERT_EQ(skipped, direct) << "skip links, position " << q << ", b " << b;
            if (direct > b) {
              ASSERT_EQ(skipped_origin, direct_origin) << q;
            }
            for (const WalkSpace* space : {&plain, &skipping}) {
              WalkCursor k =
                  walkStart(*space, q, first[q], 0, MATCH_MIN - 1, row.budget, row.stop, true);
              walkFor(*space, k, rng.between(0, row.budget));
              if (cut) walkCut(k, row.budget);
              walkRaise(k, b);
              if (k.next != 0) walkRun(*space, k);
              unsigned origin = 1u << 30;
              const unsigned found = walkResult(k, b, origin);
              ASSERT_EQ(found, direct)
                  << "position " << q << ", b " << b << ", budget " << row.budget
                  << (cut ? " cut" : "") << (space == &skipping ? ", skip links" : "");
              if (found > b) {
                ASSERT_EQ(origin, direct_origin) << q;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
