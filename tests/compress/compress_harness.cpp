/*
 * Turns a byte buffer into a compressed stream through the deflate calls and hands the result on
 * for decoding. compressStream does the driving: it sets up one stream, feeds it input chunk by
 * chunk, collects output until the stream ends, then releases it. Failures come back as text in
 * the returned record with ok left false, so callers must look at ok before using the output.
 * compressOnce wraps it with the default plan, and readBack needs the same settings the stream was
 * made with.
 */
#include "compress_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace plim_test {

// Shows only that a dictionary is present, not its bytes.
std::ostream& operator<<(std::ostream& os, const CompressSettings& s) {
  return os << "level " << s.level << ", window bits " << s.window_bits << ", memory level "
            << s.memory_level << ", strategy " << s.strategy
            << (s.dictionary.empty() ? "" : ", dictionary");
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

StreamRun compressStream(const Bytes& input, const CompressSettings& settings,
                         const ChunkPlan& plan) {
  StreamRun run;
  StreamRecord stream{};
  int status = deflateInit2(&stream, settings.level, METHOD_DEFLATED, settings.window_bits,
                            settings.memory_level, settings.strategy);
  // Nothing to release here; once init has succeeded, each early return has to call deflateEnd
  // first.
  if (status != STATUS_OK) {
    run.error = "init returned " + std::to_string(status);
    return run;
  }
  if (!settings.dictionary.empty()) {
    status = deflateSetDictionary(&stream, settings.dictionary.data(),
                                  static_cast<std::uint32_t>(settings.dictionary.size()));
    if (status != STATUS_OK) {
      run.error = "deflateSetDictionary returned " + std::to_string(status);
      deflateEnd(&stream);
      return run;
    }
  }
  Random rng(plan.seed);
  // Input and output sizes draw from the same generator, so a seed fixes the whole sequence of
  // calls. Seed 0 gives the maximum each time.
  auto size = [&](std::uint32_t max) -> std::uint32_t {
    return plan.seed == 0 ? max : rng.between(1, max);
  };
  const std::uint32_t ample = static_cast<std::uint32_t>(input.size() + input.size() / 4 + 4096);
  Bytes out_space;
  std::size_t given = 0;
  std::size_t chunk_index = 0;
  // Generous: one call per output byte, plus one per input byte, plus slack.
  const int max_calls = static_cast<int>(input.size() * 2 + 1000000);
  for (;;) {
    // The next input chunk and its flush.
    const std::size_t want = plan.in_chunk == 0
                                 ? input.size() - given
                                 : std::min<std::size_t>(size(plan.in_chunk), input.size() - given);
    stream.in_next = input.data() + given;
    stream.in_left = static_cast<std::uint32_t>(want);
    given += want;
    const bool last = given == input.size();
    // The flush list may be empty only if the input fits in one chunk. With 10 bytes, chunks of 4
    // and {SYNC, FULL}, the calls use SYNC, FULL, then FINISH.
    const int flush = last ? FLUSH_FINISH : plan.flushes[chunk_index++ % plan.flushes.size()];
    // Call until the chunk is taken and, for a flush, its output is all out
    // (a call that leaves output space unused has nothing more to give).
    for (;;) {
      if (++run.calls > max_calls) {
        run.error = "too many calls: the stream does not end";
        deflateEnd(&stream);
        return run;
      }
      const std::uint32_t space = plan.out_chunk == 0 ? ample : size(plan.out_chunk);
      out_space.assign(space, 0xEE);
      stream.out_next = out_space.data();
      stream.out_left = space;
      status = deflate(&stream, flush);
      const std::size_t produced = space - stream.out_left;
      run.output.insert(run.output.end(), out_space.begin(), out_space.begin() + produced);
      if (status == STATUS_STREAM_END) break;
      // Reached when the previous call exactly filled its output: the loop had to ask again, and
      // there was nothing left to write.
      if (status == STATUS_BUFFER_ERROR && stream.in_left == 0 && flush != FLUSH_FINISH) break;
      if (status != STATUS_OK) {
        run.error =
            "deflate returned " + std::to_string(status) + " at call " + std::to_string(run.calls);
        deflateEnd(&stream);
        return run;
      }
      // A full output buffer may hide pending bytes, so the loop goes round again. Under
      // FLUSH_FINISH only STATUS_STREAM_END counts as done.
      if (stream.in_left == 0 && stream.out_left != 0 && flush != FLUSH_FINISH) break;
    }
    // Pairs the input handed over so far with the output length at that moment.
    if (flush != FLUSH_NONE && flush != FLUSH_FINISH) {
      run.flush_points.push_back({given, run.output.size(), flush});
    }
    if (status == STATUS_STREAM_END) break;
  }
  status = deflateEnd(&stream);
  if (status != STATUS_OK) {
    run.error = "deflateEnd returned " + std::to_string(status);
    return run;
  }
  run.ok = true;
  return run;
}

Bytes compressOnce(const Bytes& input, const CompressSettings& settings) {
  StreamRun run = compressStream(input, settings);
  // A failure is recorded without stopping the test, and whatever output was gathered is still
  // returned.
  EXPECT_TRUE(run.ok) << run.error;
  return run.output;
}

ReadResult readBack(const Bytes& stream, const CompressSettings& settings, bool record_symbols) {
  ReaderOptions options;
  options.record_symbols = record_symbols;
  options.dictionary = settings.dictionary;
  // The sign selects the format and the magnitude the window: -9 reads a raw stream with 9 window
  // bits.
  if (settings.window_bits < 0) {
    options.window_bits = static_cast<unsigned>(-settings.window_bits);
    return readRawDeflate(stream, options);
  }
  options.window_bits = static_cast<unsigned>(settings.window_bits);
  return readWrappedStream(stream, options);
}

// Keeps stream order but loses the block boundaries.
std::vector<DeflateSymbol> dataSymbols(const ReadResult& result) {
  std::vector<DeflateSymbol> out;
  for (const auto& block : result.blocks) {
    for (const auto& symbol : block.symbols) {
      if (symbol.kind != DeflateSymbol::END) out.push_back(symbol);
    }
  }
  return out;
}

}  // namespace plim_test
