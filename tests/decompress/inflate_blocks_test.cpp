// Stored, fixed and dynamic blocks built here decode exactly, through the
// exported interface: the edge cases of each block kind, matches across
// the window's end in the fast path and the state machine, and random token
// streams in random block mixes over every chunking down to one byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crafted_streams.h"
#include "inflate_runner.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::BitWriter;
using plim_test::Bytes;
using plim_test::InflateOptions;
using plim_test::InflateResult;
using plim_test::Token;

// Decodes raw data whole, one byte per call each way, and with small random
// chunks, expecting `expected` and STATUS_STREAM_END every time.
void expectDecodes(const Bytes& raw, const Bytes& expected, int window_bits = -15,
                   std::uint64_t seed = 1) {
  std::vector<InflateOptions> list(4);
  for (auto& o : list) o.window_bits = window_bits;
  list[1].in_chunk = list[1].out_chunk = 1;
  list[2].in_chunk = 5;
  list[2].out_chunk = 300;
  list[2].seed = seed;
  list[3].in_chunk = 64;
  list[3].out_chunk = 7;
  list[3].seed = seed + 1;
  for (const InflateOptions& o : list) {
    SCOPED_TRACE("in " + std::to_string(o.in_chunk) + " out " + std::to_string(o.out_chunk) +
                 " seed " + std::to_string(o.seed));
    const InflateResult r = plim_test::inflateAll(raw, o);
    ASSERT_EQ(r.status, STATUS_STREAM_END) << r.message;
    ASSERT_EQ(r.output.size(), expected.size());
    ASSERT_TRUE(r.output == expected);
    EXPECT_EQ(r.consumed, raw.size());
  }
}

Bytes pattern(std::size_t n, std::uint64_t seed) {
  plim_test::Random random(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>("abcdefgh"[random.between(0, 7)]);
  return b;
}

TEST(Blocks, StoredBlocks) {
  // Empty stored blocks (as a sync flush writes them) between and at the end.
  BitWriter w;
  plim_test::storedBlock(w, {}, false);
  plim_test::storedBlock(w, {'a', 'b'}, false);
  plim_test::storedBlock(w, {}, false);
  plim_test::storedBlock(w, {'c'}, false);
  plim_test::storedBlock(w, {}, true);
  expectDecodes(w.finish(), {'a', 'b', 'c'});

  // Longer than a 256-byte window: copied in pieces as the window wraps.
  const Bytes big = pattern(65535, 3);
  BitWriter w2;
  plim_test::storedBlock(w2, big, false);
  plim_test::storedBlock(w2, Bytes(big.begin(), big.begin() + 1000), true);
  Bytes expected = big;
  expected.insert(expected.end(), big.begin(), big.begin() + 1000);
  expectDecodes(w2.finish(), expected, -8);
  expectDecodes(w2.finish(), expected, -15);
}

TEST(Blocks, FixedAndDynamicEdgeCases) {
  // Distance 1 with length 258: the previous byte 258 times.
  std::vector<Token> run = {plim_test::literal('x'), plim_test::match(258, 1),
                            plim_test::match(258, 1)};
  const Bytes run_bytes = plim_test::expand(run);
  ASSERT_EQ(run_bytes, Bytes(517, 'x'));
  for (bool dynamic : {false, true}) {
    BitWriter w;
    dynamic ? plim_test::dynamicBlock(w, run, true) : plim_test::fixedBlock(w, run, true);
    expectDecodes(w.finish(), run_bytes);
  }

  // An empty fixed block (a partial flush) and an empty dynamic block.
  BitWriter w;
  plim_test::fixedBlock(w, {}, false);
  plim_test::dynamicBlock(w, {}, false);
  plim_test::fixedBlock(w, {plim_test::literal('k')}, true);
  expectDecodes(w.finish(), {'k'});

  // HLIT 29 and HDIST 29 (286 and 30 lengths) are accepted.
  std::vector<std::uint32_t> litlen(286);
  for (std::uint32_t s = 0; s < 286; ++s) litlen[s] = s < 226 ? 8 : 9;  // 226*2 + 60 = 512
  std::vector<std::uint32_t> distance(30, 5);
  distance[0] = distance[1] = 4;  // 2*2 + 28 = 32
  BitWriter wide;
  plim_test::dynamicHeader(wide, litlen, distance, true);
  const auto lcode = plim_test::HuffmanCode::fromLengths(litlen);
  const auto dcode = plim_test::HuffmanCode::fromLengths(distance);
  const std::vector<Token> tokens = {plim_test::literal('a'), plim_test::literal('b'),
                                     plim_test::match(5, 2), plim_test::match(200, 7)};
  plim_test::putTokens(wide, tokens, lcode, dcode);
  lcode.put(wide, 256);
  expectDecodes(wide.finish(), plim_test::expand(tokens));
}

TEST(Blocks, RepeatsAndCodeLengthCodes) {
  // Lengths sent without repeats, and a repeat of 16 that runs from the
  // literal/length lengths into the distance lengths.
  std::vector<std::uint32_t> litlen(258, 0);
  litlen['a'] = 1;
  litlen[256] = 2;
  litlen[257] = 2;
  std::vector<std::uint32_t> distance = {2, 2, 2, 2};
  for (bool repeats : {false, true}) {
    BitWriter w;
    plim_test::dynamicHeader(w, litlen, distance, true, repeats);
    const auto lcode = plim_test::HuffmanCode::fromLengths(litlen);
    const auto dcode = plim_test::HuffmanCode::fromLengths(distance);
    const std::vector<Token> tokens = {plim_test::literal('a'), plim_test::match(3, 1),
                                       plim_test::match(3, 4)};
    plim_test::putTokens(w, tokens, lcode, dcode);
    lcode.put(w, 256);
    expectDecodes(w.finish(), plim_test::expand(tokens));
  }

  {
    // Code-length code: 8 -> 1 bit, 18 and 1 -> 2 bits; a header written
    // symbol by symbol.
    std::vector<std::uint32_t> cl(19, 0);
    cl[8] = 1;
    cl[18] = 2;
    cl[1] = 2;
    std::vector<plim_test::LengthSymbol> symbols;
    for (int i = 0; i < 128; ++i) symbols.push_back({8, 0});  // literals 0..127: 8 bits
    symbols.push_back({18, 128 - 11});                        // 128..255 absent
    symbols.push_back({1, 0});                                // end of block: 1 bit
    symbols.push_back({1, 0});                                // one distance code
    BitWriter w;
    plim_test::rawDynamicHeader(w, true, 0, 0, cl, symbols);
    std::vector<std::uint32_t> litlen2(257, 0);
    for (int i = 0; i < 128; ++i) litlen2[i] = 8;
    litlen2[256] = 1;
    const auto lcode = plim_test::HuffmanCode::fromLengths(litlen2);
    for (std::uint32_t c : {0x68u, 0x69u, 0u, 127u}) lcode.put(w, c);
    lcode.put(w, 256);
    expectDecodes(w.finish(), {'h', 'i', 0, 127});
  }
}

TEST(Blocks, MatchesAcrossTheWindowEnd) {
  // A 256-byte window: data longer than the window makes write_pos wrap,
  // and matches then reach behind the window start to its end.  Short
  // inputs keep the state machine in charge, long ones the fast path.
  plim_test::Random random(77);
  for (int round = 0; round < 20; ++round) {
    const std::vector<Token> tokens = plim_test::randomTokens(random, 5000, 0, 256);
    const Bytes expected = plim_test::expand(tokens);
    for (bool dynamic : {false, true}) {
      BitWriter w;
      dynamic ? plim_test::dynamicBlock(w, tokens, true) : plim_test::fixedBlock(w, tokens, true);
      SCOPED_TRACE("round " + std::to_string(round));
      expectDecodes(w.finish(), expected, -8, 100 + round);
    }
  }
}

TEST(Blocks, MatchesFromTheEndOfAFullWindow) {
  // A full-size window in output pieces too small to decode into: just
  // after each wrap of the writer, matches reach behind the window start,
  // some wholly within its last bytes and some on across its end into its
  // start.  Between them, ordinary matches and literals move the writer on.
  plim_test::Random random(91);
  constexpr std::size_t window = 32768;
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < 200000) {
    const std::size_t behind = at % window;
    std::uint32_t length;
    if (at >= window && behind < 400) {
      length = random.between(3, 60);
      tokens.push_back(
          plim_test::match(length, static_cast<std::uint32_t>(behind) + random.between(1, 40)));
    } else if (at == 0 || random.between(0, 3) == 0) {
      length = 1;
      tokens.push_back(plim_test::literal(static_cast<unsigned char>(random.between(0, 255))));
    } else {
      length = random.between(3, 258);
      const auto reach = static_cast<std::uint32_t>(std::min(at, window));
      tokens.push_back(plim_test::match(length, random.between(1, reach)));
    }
    at += length;
  }
  const Bytes expected = plim_test::expand(tokens);
  for (bool dynamic : {false, true}) {
    BitWriter w;
    dynamic ? plim_test::dynamicBlock(w, tokens, true) : plim_test::fixedBlock(w, tokens, true);
    const Bytes raw = w.finish();
    for (std::size_t out_chunk : {std::size_t{16384}, std::size_t{40000}, std::size_t{3000}}) {
      InflateOptions o;
      o.window_bits = -15;
      o.out_chunk = out_chunk;
      o.seed = out_chunk == 3000 ? 5 : 0;
      SCOPED_TRACE("dynamic " + std::to_string(dynamic) + " out " + std::to_string(out_chunk));
      const InflateResult r = plim_test::inflateAll(raw, o);
      ASSERT_EQ(r.status, STATUS_STREAM_END) << r.message;
      ASSERT_TRUE(r.output == expected);
    }
  }
}

TEST(Blocks, RandomTokenStreamsRoundTrip) {
  const std::uint64_t seed = 0xB10C5u;
  plim_test::Random random(seed);
#ifdef PLIM_TEST_SANITIZE
  const int rounds = 12;
#else
  const int rounds = 60;
#endif
  for (int round = 0; round < rounds; ++round) {
    const int window_bits = static_cast<int>(random.between(8, 15));
    const std::uint32_t window = 1u << window_bits;
    const std::size_t size = random.between(0, 200000);
    const std::vector<Token> tokens = plim_test::randomTokens(random, size, 0, window);
    const Bytes expected = plim_test::expand(tokens);
    const Bytes raw = plim_test::randomBlocks(random, tokens);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) +
                 " window bits " + std::to_string(window_bits));
    expectDecodes(raw, expected, -window_bits, seed + round);
    expectDecodes(plim_test::wrapStream(raw, expected, window_bits - 8), expected, window_bits,
                  seed + round);
  }
}

TEST(Blocks, RawStreamEndsRightAfterItsLastCode) {
  // A final block whose last codes are shorter than the table's lookup
  // width, with no byte after the stream to look ahead into: the decoder
  // must finish with the bits it has.
  plim_test::Random random(0xE0B);
  for (int round = 0; round < 200; ++round) {
    const std::vector<Token> tokens =
        plim_test::randomTokens(random, random.between(1, 60), 0, 32768);
    BitWriter w;
    plim_test::dynamicBlock(w, tokens, true, random.between(1, 40));
    const Bytes raw = w.finish();
    const Bytes expected = plim_test::expand(tokens);
    for (std::size_t in_chunk : {std::size_t{0}, std::size_t{1}}) {
      InflateOptions o;
      o.window_bits = -15;
      o.in_chunk = in_chunk;
      const InflateResult r = plim_test::inflateAll(raw, o);
      ASSERT_EQ(r.status, STATUS_STREAM_END) << "round " << round << " in " << in_chunk;
      ASSERT_EQ(r.output, expected);
      ASSERT_EQ(r.consumed, raw.size());
    }
  }
}

TEST(Blocks, InputIsNeverHandedBackPastTheCallersBuffer) {
  // Bits pulled by one call and still buffered when the next call brings a
  // new input buffer must stay in the decoder: handing them back would make
  // it read before that buffer.  The runner gives every call a fresh buffer
  // of just the unconsumed input.  Long runs coded in a few bits (as in
  // ptt5) fill the window, so calls stop mid-symbol with bits buffered, and
  // with output chunks just over 258 bytes the next call's fast path stops
  // after one short symbol.
  plim_test::Random random(0xBAC);
  for (int round = 0; round < 4; ++round) {
    std::vector<Token> tokens = {plim_test::literal('a'), plim_test::literal('b')};
    while (tokens.size() < 3000) {
      const std::uint32_t pick = random.between(0, 19);
      tokens.push_back(pick < 17   ? plim_test::match(258, pick % 2 + 1)
                       : pick < 19 ? plim_test::literal("ab"[pick % 2])
                                   : plim_test::match(random.between(3, 258), 2));
    }
    const Bytes expected = plim_test::expand(tokens);
    BitWriter w;
    plim_test::dynamicBlock(w, tokens, true);
    const Bytes raw = w.finish();
    for (const auto& [in_chunk, out_chunk] :
         {std::pair<std::size_t, std::size_t>{2000, 300}, {100, 270}, {5000, 600}}) {
      InflateOptions o;
      o.window_bits = -15;
      o.in_chunk = in_chunk;
      o.out_chunk = out_chunk;
      o.seed = 1000 + round;
      const InflateResult r = plim_test::inflateAll(raw, o);
      ASSERT_EQ(r.status, STATUS_STREAM_END) << "round " << round << " in " << in_chunk;
      ASSERT_TRUE(r.output == expected);
    }
  }
}

TEST(Blocks, TrailerBytesPulledByAnEarlierCallAreNotLost) {
  // The last literals and the end-of-block code are short while the table
  // is 9 bits wide, so a lookup that pulled to the table's width would pull
  // a trailer byte with the last literal; with a full window and one output
  // byte per call the call stops there, and the next call (a fresh input
  // buffer) reads the end of the block without pulling anything.  A trailer
  // byte taken by the earlier call could not go back to the input, so the
  // lookup must not take it: the trailer is read whole from the input.
  for (int tail = 0; tail < 16; ++tail) {
    std::vector<Token> tokens;
    for (int i = 0; i < 300; ++i) tokens.push_back(plim_test::literal('a'));
    for (int c = 1; c < 40; ++c)
      tokens.push_back(plim_test::literal(static_cast<unsigned char>(c)));
    for (int i = 0; i < 300 + tail; ++i) tokens.push_back(plim_test::literal('a'));
    const Bytes expected = plim_test::expand(tokens);
    for (std::uint32_t end_frequency : {60u, 300u}) {
      BitWriter w;
      plim_test::dynamicBlock(w, tokens, true, end_frequency);
      const Bytes wrapped = plim_test::wrapStream(w.finish(), expected, 0);
      InflateOptions o;
      o.window_bits = 8;
      o.out_chunk = 1;
      const InflateResult r = plim_test::inflateAll(wrapped, o);
      ASSERT_EQ(r.status, STATUS_STREAM_END) << r.message << ", tail " << tail;
      ASSERT_TRUE(r.output == expected);
      EXPECT_EQ(r.consumed, wrapped.size());
    }
  }
}

TEST(Blocks, RawStreamEndsWhereItsLastCodeEndsInAnyPieces) {
  // The stream of the test above, raw and followed by other bytes: whatever
  // the pieces, the decoder must not keep the byte after the stream that
  // the last literal's lookup would read ahead into, since the bytes after
  // a raw stream are the caller's.  in_next stops just past the stream.
  for (int tail = 0; tail < 16; ++tail) {
    std::vector<Token> tokens;
    for (int i = 0; i < 300; ++i) tokens.push_back(plim_test::literal('a'));
    for (int c = 1; c < 40; ++c)
      tokens.push_back(plim_test::literal(static_cast<unsigned char>(c)));
    for (int i = 0; i < 300 + tail; ++i) tokens.push_back(plim_test::literal('a'));
    const Bytes expected = plim_test::expand(tokens);
    for (std::uint32_t end_frequency : {60u, 300u}) {
      BitWriter w;
      plim_test::dynamicBlock(w, tokens, true, end_frequency);
      Bytes raw = w.finish();
      const std::size_t stream_size = raw.size();
      raw.insert(raw.end(), {0xDE, 0xAD, 0xBE, 0xEF});
      for (const auto& [in_chunk, out_chunk] :
           {std::pair<std::size_t, std::size_t>{0, 1}, {1, 1}, {13, 1}, {13, 7}, {0, 61}}) {
        InflateOptions o;
        o.window_bits = -8;
        o.in_chunk = in_chunk;
        o.out_chunk = out_chunk;
        const InflateResult r = plim_test::inflateAll(raw, o);
        SCOPED_TRACE("tail " + std::to_string(tail) + " end frequency " +
                     std::to_string(end_frequency) + " in " + std::to_string(in_chunk) + " out " +
                     std::to_string(out_chunk));
        ASSERT_EQ(r.status, STATUS_STREAM_END) << r.message;
        ASSERT_TRUE(r.output == expected);
        EXPECT_EQ(r.consumed, stream_size);
        EXPECT_EQ(r.in_total, stream_size);
      }
    }
  }
}

TEST(Blocks, FinalBlockGivesBackTheByteAfterIt) {
  // The last code ends early in a byte, so a lookup of the table's full
  // width would reach into the next byte: the trailing bytes stay in the
  // input for the caller.
  BitWriter w;
  std::vector<Token> tokens = plim_test::literals({'a', 'b', 'a', 'b', 'a'});
  plim_test::dynamicBlock(w, tokens, true);
  Bytes raw = w.finish();
  const std::size_t data_size = raw.size();
  raw.insert(raw.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  for (std::size_t in_chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    InflateOptions o;
    o.window_bits = -15;
    o.in_chunk = in_chunk;
    const InflateResult r = plim_test::inflateAll(raw, o);
    EXPECT_EQ(r.status, STATUS_STREAM_END);
    EXPECT_EQ(r.consumed, data_size) << "in " << in_chunk;
    EXPECT_EQ(r.output, plim_test::expand(tokens));
  }
}

}  // namespace
