// Round trips: the compressor's output, over the corpus and generated data,
// at every level, strategy, window and memory setting, with input and
// output handed over in chunks down to one byte and flushes in between,
// read back by the test-side reader and compared with the input.
#include <gtest/gtest.h>

#include <algorithm>

#include "compress_harness.h"

namespace {

using namespace plim_test;

#ifdef PLIM_TEST_SANITIZE
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void expectRoundTrip(const Bytes& input, const CompressSettings& settings,
                     const ChunkPlan& plan = {}) {
  const StreamRun run = compressStream(input, settings, plan);
  ASSERT_TRUE(run.ok) << run.error << " (" << settings << ")";
  const ReadResult r = readBack(run.output, settings);
  ASSERT_TRUE(r.ok) << r.error << " (" << settings << ")";
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.consumed, run.output.size()) << settings;
  ASSERT_TRUE(r.data == input) << settings;
}

TEST(RoundTrip, CorpusAtEveryLevel) {
  const auto files = corpusFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Bytes input = readFile(file);
    for (int level = 0; level <= 9; ++level) {
      if (kSanitized && level != 0 && level != 1 && level != 6 && level != 9) continue;
      expectRoundTrip(input, {.level = level});
    }
  }
}

TEST(RoundTrip, Strategies) {
  const char* names[] = {"alice29.txt", "kennedy.xls", "fireworks.jpeg"};
  for (const char* name : names) {
    Bytes input = readFile(sharedDir() / "corpus" / name);
    if (kSanitized) input.resize(std::min<std::size_t>(input.size(), 40000));
    for (int strategy : {STRATEGY_FILTERED, STRATEGY_HUFFMAN_ONLY}) {
      for (int level : {1, 3, 4, 6, 9}) {
        expectRoundTrip(input, {.level = level, .strategy = strategy});
      }
    }
  }
}

// Every window and memory size, wrapped and raw; the reader refuses any
// distance beyond the window the header announces.
TEST(RoundTrip, WindowAndMemorySizes) {
  Bytes input = readFile(sharedDir() / "corpus" / "sum");
  const Bytes text = readFile(sharedDir() / "corpus" / "alice29.txt");
  input.insert(input.end(), text.begin(), text.begin() + 30000);
  for (int bits = 8; bits <= 15; ++bits) {
    for (int memory = 1; memory <= 9; ++memory) {
      if (kSanitized && memory % 4 != 1) continue;
      for (int level : {0, 1, 4, 6, 9}) {
        expectRoundTrip(input, {.level = level, .window_bits = bits, .memory_level = memory});
      }
      expectRoundTrip(input, {.level = 6, .window_bits = -bits, .memory_level = memory});
    }
  }
}

// A 256-byte window: the stream says so, and no distance exceeds it.
TEST(RoundTrip, WindowBitsEight) {
  const Bytes input = readFile(sharedDir() / "corpus" / "alice29.txt");
  for (int level = 0; level <= 9; ++level) {
    const CompressSettings settings{.level = level, .window_bits = 8};
    const Bytes out = compressOnce(input, settings);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 0x08);
    ReaderOptions options{.record_symbols = false, .window_bits = 8};
    const ReadResult r = readWrappedStream(out, options);
    ASSERT_TRUE(r.ok) << r.error << " level " << level;
    EXPECT_TRUE(r.data == input);
    EXPECT_LE(r.max_distance, 256u);
    if (level > 0) {
      EXPECT_LT(out.size(), input.size()) << level;
    }
  }
  // With a dictionary, and raw.
  const Bytes dictionary(input.begin(), input.begin() + 1000);
  expectRoundTrip(input, {.level = 6, .window_bits = 8, .dictionary = dictionary});
  expectRoundTrip(input, {.level = 6, .window_bits = -8});
}

TEST(RoundTrip, ChunksAndFlushes) {
  const char* names[] = {"xargs.1", "fields.c", "sum", "kppkn.gtb"};
  const std::vector<std::vector<int>> patterns = {
      {FLUSH_NONE},
      {FLUSH_SYNC},
      {FLUSH_PARTIAL},
      {FLUSH_FULL},
      {FLUSH_NONE, FLUSH_PARTIAL, FLUSH_NONE, FLUSH_SYNC, FLUSH_FULL, FLUSH_NONE}};
  std::uint64_t seed = 1;
  for (const char* name : names) {
    Bytes input = readFile(sharedDir() / "corpus" / name);
    if (kSanitized) input.resize(std::min<std::size_t>(input.size(), 12000));
    for (int level : {0, 1, 3, 6, 9}) {
      for (const auto& flushes : patterns) {
        ++seed;
        SCOPED_TRACE(testing::Message() << name << " level " << level << " seed " << seed);
        expectRoundTrip(input, {.level = level},
                        {.in_chunk = 3000, .out_chunk = 700, .seed = seed, .flushes = flushes});
      }
    }
  }
}

TEST(RoundTrip, OneByteBuffers) {
  const Bytes input = readFile(sharedDir() / "corpus" / "grammar.lsp");
  for (int level : {0, 1, 4, 6, 9}) {
    for (int flush : {FLUSH_NONE, FLUSH_PARTIAL, FLUSH_SYNC, FLUSH_FULL}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " flush " << flush);
      expectRoundTrip(input, {.level = level}, {.in_chunk = 1, .out_chunk = 1, .flushes = {flush}});
      // Small output space per call, any size: each flush still ends.
      for (std::uint32_t out = 2; out <= 8; ++out) {
        expectRoundTrip(input, {.level = level},
                        {.in_chunk = 300, .out_chunk = out, .flushes = {flush}});
      }
    }
  }
}

TEST(RoundTrip, GeneratedData) {
  const std::uint64_t seed = 20240611;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Random rng(seed);
  std::vector<Bytes> inputs;
  inputs.push_back({});
  inputs.push_back({42});
  inputs.push_back(Bytes(70000, 0));
  inputs.push_back(rng.bytes(70000));
  Bytes words;  // short words with repeats near and far
  while (words.size() < 200000) {
    const std::uint32_t w = rng.between(0, 5000);
    for (int k = 0; k < 4; ++k)
      words.push_back(static_cast<unsigned char>('a' + (w >> (3 * k)) % 26));
    words.push_back(' ');
  }
  inputs.push_back(words);
  for (const Bytes& input : inputs) {
    for (int level : {0, 1, 2, 3, 5, 7, 8, 9}) {
      expectRoundTrip(input, {.level = level});
      expectRoundTrip(input, {.level = level, .window_bits = -15});
    }
  }
}

// Blocks full of far matches written with the fixed codes: each costs up to
// 31 bits, more than the 3 bytes its symbol occupies, which must not matter.
TEST(RoundTrip, FarMatchesWithFixedCodes) {
  Random rng(99);
  const Bytes base = rng.bytes(16500);
  Bytes input = base;
  while (input.size() < 150000) {
    const std::uint32_t length = rng.between(3, 258);
    const std::uint32_t offset = rng.between(0, static_cast<std::uint32_t>(base.size()) - 260);
    // Copy from the last 16500 bytes, so that distances spread over 1..32K.
    const std::size_t from = input.size() - base.size() + offset;
    for (std::uint32_t i = 0; i < length; ++i) input.push_back(input[from + i]);
  }
  bool saw_fixed = false;
  for (int memory : {1, 2, 8}) {
    for (int level : {1, 6}) {
      const CompressSettings settings{.level = level, .memory_level = memory};
      const Bytes out = compressOnce(input, settings);
      const ReadResult r = readBack(out, settings, true);
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_TRUE(r.data == input) << settings;
      for (const auto& block : r.blocks) {
        int far = 0;
        for (const auto& s : block.symbols)
          far += s.kind == DeflateSymbol::MATCH && s.distance > 16384;
        if (block.type == DeflateBlock::FIXED && far > 20) saw_fixed = true;
      }
    }
  }
  EXPECT_TRUE(saw_fixed);
}

// Level 0 with the smallest pending buffer (512 bytes): every stored block
// and its header fit, also after a coded block left bits behind.
TEST(RoundTrip, StoredBlocksFitSmallMemory) {
  Random rng(5);
  const Bytes input = rng.bytes(kSanitized ? 60000 : 300000);
  for (int bits : {9, 15}) {
    const CompressSettings settings{.level = 0, .window_bits = bits, .memory_level = 1};
    expectRoundTrip(input, settings);
    expectRoundTrip(input, settings, {.in_chunk = 5000, .out_chunk = 333, .seed = 8});
    const ReadResult r = readBack(compressOnce(input, settings), settings, true);
    for (const auto& block : r.blocks) EXPECT_LE(block.stored_length, 4u * 128 - 7);
  }
  for (int memory = 1; memory <= 9; ++memory) {
    expectRoundTrip(input, {.level = 0, .memory_level = memory});
  }
  // Switched to level 0 after coded blocks, whose last bits wait in the
  // accumulator when the first stored block is written.
  const Bytes text = readFile(sharedDir() / "corpus" / "xargs.1");
  for (std::size_t cut : {1000u, 1001u, 1003u, 1005u}) {
    StreamRecord stream{};
    ASSERT_EQ(deflateInit2(&stream, 6, METHOD_DEFLATED, 15, 1, 0), STATUS_OK);
    Bytes out(input.size() + 100000);
    stream.out_next = out.data();
    stream.out_left = static_cast<std::uint32_t>(out.size());
    stream.in_next = text.data();
    stream.in_left = static_cast<std::uint32_t>(cut);
    ASSERT_EQ(deflate(&stream, FLUSH_NONE), STATUS_OK);
    ASSERT_EQ(deflateParams(&stream, 0, 0), STATUS_OK);
    stream.in_next = input.data();
    stream.in_left = static_cast<std::uint32_t>(input.size());
    ASSERT_EQ(deflate(&stream, FLUSH_FINISH), STATUS_STREAM_END);
    out.resize(stream.out_total);
    ASSERT_EQ(deflateEnd(&stream), STATUS_OK);
    Bytes both(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
    both.insert(both.end(), input.begin(), input.end());
    const ReadResult r = readWrappedStream(out);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data == both);
  }
}

}  // namespace
