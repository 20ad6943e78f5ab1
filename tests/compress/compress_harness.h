// Driving the exported compressor from tests: whole streams with chosen
// settings, input and output handed over in chunks, flushes between chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deflate_reader.h"
#include "plim.h"
#include "test_support.h"

namespace plim_test {

struct CompressSettings {
  int level = 6;
  int window_bits = 15;  // negative: raw
  int memory_level = 8;
  int strategy = STRATEGY_DEFAULT;
  Bytes dictionary;
};

std::ostream& operator<<(std::ostream& os, const CompressSettings& settings);

// How input and output are handed over: chunks of at most in_chunk input
// bytes and out_chunk output bytes per call (0: everything at once; with a
// seed, sizes are drawn from 1..max), and the flush code used after each
// input chunk, cycling through `flushes` (FLUSH_FINISH ends the stream
// after the last chunk in any case).
struct ChunkPlan {
  std::uint32_t in_chunk = 0;
  std::uint32_t out_chunk = 0;
  std::uint64_t seed = 0;
  std::vector<int> flushes = {FLUSH_NONE};
};

struct FlushPoint {
  std::size_t input_used;
  std::size_t output_size;
  int flush;
};

struct StreamRun {
  bool ok = false;
  std::string error;
  Bytes output;
  std::vector<FlushPoint> flush_points;  // where each flush other than NONE completed
  int calls = 0;
};

StreamRun compressStream(const Bytes& input, const CompressSettings& settings,
                         const ChunkPlan& plan = {});

// The whole input compressed in one FLUSH_FINISH call with ample output.
Bytes compressOnce(const Bytes& input, const CompressSettings& settings = {});

// Reads a stream made with settings back (wrapped or raw as settings say).
ReadResult readBack(const Bytes& stream, const CompressSettings& settings,
                    bool record_symbols = false);

// All symbols of all coded blocks, without the END symbols.
std::vector<DeflateSymbol> dataSymbols(const ReadResult& result);

Bytes bytesOf(const std::string& text);

}  // namespace plim_test
