// The compressor and the decompressor against each other: whatever the
// compressor writes, at any level, strategy, window and memory setting,
// with any flush pattern and any buffer sizes, the decompressor turns back
// into the input, with the same check value, again with any buffer sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compress_harness.h"
#include "inflate_runner.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;
using plim_test::ChunkPlan;
using plim_test::CompressSettings;
using plim_test::InflateOptions;

#ifdef PLIM_TEST_SANITIZE
// Read at run time to shrink the level lists and sample sizes below: sanitized code runs many
// times slower, and the full matrices would take too long.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Decodes stream and checks it gives back data.  A wrapped stream ends only
// when its trailer matched the Adler-32 of the data, and leaves checksum at 1.
void expectDecodes(const Bytes& stream, const Bytes& data, const CompressSettings& settings,
                   InflateOptions options, const std::string& what) {
  // The sign of the window setting chooses the format, negative for raw data and positive for a
  // wrapped stream, so the decoder has to get the very value the compressor had. A window_bits put
  // into options by the caller is overwritten here.
  options.window_bits = settings.window_bits;
  // options holds a pointer, not a copy. It stays valid because settings belongs to the caller and
  // outlives this call.
  if (!settings.dictionary.empty()) options.dictionary = &settings.dictionary;
  const plim_test::InflateResult r = plim_test::inflateAll(stream, options);
  // ASSERT leaves just this helper, not the test that called it, so the caller's loops go on with
  // the next combination after a failure.
  ASSERT_EQ(r.status, STATUS_STREAM_END) << what << ": " << r.message;
  // Comparing inside ASSERT_TRUE keeps a mismatch from printing both buffers byte by byte; the two
  // sizes are reported instead.
  ASSERT_TRUE(r.output == data) << what << ": " << r.output.size() << " bytes instead of "
                                << data.size();
  // The decoder must also have used up the stream exactly, with no compressed bytes left after its
  // end.
  EXPECT_EQ(r.consumed, stream.size()) << what;
  if (settings.window_bits > 0) {
    EXPECT_EQ(r.checksum, 1u) << what;
  }
}

// Joins the start of each corpus file into one sample of at most max bytes. Each file gives up to
// max / files + 1 bytes, where the 1 makes up for the rounding down: with 11 files and max 24000
// that is 2182 each, 24002 in all, cut to 24000 at the end. Without a corpus the loop body, and
// with it the division by the file count, is not reached and the result is empty.
Bytes corpusSample(std::size_t max) {
  const auto files = plim_test::corpusFiles();
  Bytes data;
  for (const auto& f : files) {
    const Bytes b = plim_test::readFile(f);
    data.insert(
        data.end(), b.begin(),
        b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), max / files.size() + 1)));
  }
  // The min matters when the files are short: a plain resize to max would pad the sample with
  // zeros.
  data.resize(std::min(data.size(), max));
  return data;
}

TEST(EngineRoundTrip, CorpusAtEveryLevel) {
  const auto files = plim_test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << plim_test::sharedDir();
  const std::vector<int> levels =
      kSanitized ? std::vector<int>{0, 1, 6, 9} : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const auto& file : files) {
    const Bytes data = plim_test::readFile(file);
    for (int level : levels) {
      CompressSettings settings{.level = level};
      const Bytes stream = plim_test::compressOnce(data, settings);
      expectDecodes(stream, data, settings, {},
                    file.filename().string() + " level " + std::to_string(level));
    }
  }
}

TEST(EngineRoundTrip, EverySettingCombination) {
  Bytes data = corpusSample(kSanitized ? 24000 : 60000);
  // A fixed seed keeps the matrix running, and repeatable, where there is no corpus.
  if (data.empty()) data = plim_test::Random(5).bytes(30000);
  const std::vector<int> memory_levels =
      kSanitized ? std::vector<int>{1, 9} : std::vector<int>{1, 2, 5, 8, 9};
  for (int strategy : {STRATEGY_DEFAULT, STRATEGY_FILTERED, STRATEGY_HUFFMAN_ONLY}) {
    for (int bits = 8; bits <= 15; ++bits) {
      // Multiplied with bits, this gives windows 8 to 15 as wrapped streams and -8 to -15 as raw
      // ones. The whole matrix is 3 * 8 * 2 * 5 * 4 = 960 streams, or 384 with the two memory
      // levels of a sanitized build.
      for (int sign : {1, -1}) {
        for (int memory : memory_levels) {
          for (int level : {0, 1, 4, 9}) {
            CompressSettings settings{.level = level,
                                      .window_bits = sign * bits,
                                      .memory_level = memory,
                                      .strategy = strategy};
            const Bytes stream = plim_test::compressOnce(data, settings);
            std::ostringstream what;
            what << settings;
            // The decoder gets exactly the window the stream was made for.
            expectDecodes(stream, data, settings, {}, what.str());
          }
        }
      }
    }
  }
}

TEST(EngineRoundTrip, FlushPatternsAndBufferSizesBothWays) {
  Bytes data = corpusSample(kSanitized ? 40000 : 150000);
  if (data.empty()) data = plim_test::Random(6).bytes(100000);
  const std::vector<std::vector<int>> patterns = {
      {FLUSH_NONE},
      {FLUSH_PARTIAL},
      {FLUSH_SYNC, FLUSH_NONE},
      {FLUSH_FULL, FLUSH_NONE, FLUSH_NONE},
      {FLUSH_NONE, FLUSH_PARTIAL, FLUSH_SYNC, FLUSH_FULL},
  };
  // Raised before each use, so the 4 * 5 * 3 runs get seeds 2 to 61. Several patterns have the
  // same length, so the seed in the failure text is what identifies the run: 17 is level 1, the
  // first pattern, window 15.
  std::uint64_t seed = 1;
  for (int level : {0, 1, 6, 9}) {
    for (const auto& flushes : patterns) {
      for (int bits : {15, -15, 9}) {
        ++seed;
        CompressSettings settings{.level = level, .window_bits = bits};
        ChunkPlan plan{.in_chunk = 5000, .out_chunk = 3000, .seed = seed, .flushes = flushes};
        const plim_test::StreamRun run = plim_test::compressStream(data, settings, plan);
        ASSERT_TRUE(run.ok) << run.error;
        std::ostringstream what;
        what << settings << " flushes " << flushes.size() << " seed " << seed;
        InflateOptions options;
        // Other sizes than the compressor's 5000 and 3000, so that the decoder's pauses do not
        // fall where the compressor's did.
        options.in_chunk = 700;
        options.out_chunk = 900;
        options.seed = seed;
        expectDecodes(run.output, data, settings, options, what.str());
      }
    }
  }
}

TEST(EngineRoundTrip, OneByteBuffersBothWays) {
  // A small sample, because a call can move at most one byte in and one byte out.
  const Bytes data = corpusSample(kSanitized ? 3000 : 12000);
  if (data.empty()) GTEST_SKIP() << "no corpus";
  for (int level : {0, 1, 6}) {
    CompressSettings settings{.level = level};
    ChunkPlan plan{.in_chunk = 1, .out_chunk = 1, .flushes = {FLUSH_NONE, FLUSH_SYNC}};
    const plim_test::StreamRun run = plim_test::compressStream(data, settings, plan);
    ASSERT_TRUE(run.ok) << run.error;
    InflateOptions options;
    options.in_chunk = 1;
    options.out_chunk = 1;
    expectDecodes(run.output, data, settings, options, "level " + std::to_string(level));
  }
}

TEST(EngineRoundTrip, PresetDictionaries) {
  const Bytes dictionary = plim_test::bytesOf(
      "the quick brown fox jumps over the lazy dog while plim compresses the rest");
  // 300 lines make 12190 bytes. With window bits 9 the window is 512 bytes, so the dictionary soon
  // slides out of reach; with 15 it stays within the 32 KiB window to the end.
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    const std::string line = "the lazy dog and the quick fox, line " + std::to_string(i) + "\n";
    data.insert(data.end(), line.begin(), line.end());
  }
  for (int level : {1, 6, 9}) {
    for (int bits : {15, 9}) {
      CompressSettings settings{.level = level, .window_bits = bits, .dictionary = dictionary};
      const Bytes stream = plim_test::compressOnce(data, settings);
      expectDecodes(stream, data, settings, {}, "dictionary at level " + std::to_string(level));
      // One input byte at a time splits the stream's header and its dictionary id over several
      // calls, so the dictionary is asked for in the middle of a trickle of input.
      InflateOptions bytewise;
      bytewise.in_chunk = 1;
      bytewise.out_chunk = 7;
      expectDecodes(stream, data, settings, bytewise, "dictionary, small buffers");
    }
  }
}

}  // namespace
