// Decompression on threads: gzip files of the corpus repeated to at least
// 256 MiB, written by plim at level 6 and by the peers (libdeflate at 6
// and 12, ISA-L at 1 and 3, registered by peers/), each decoded through
// the C++ library's decompress_into() with 1, 2, 4, 8 threads and as many
// as the process may use.  Wall-clock time: bytes/s counts the output.
// The peers' own one-thread decoders run beside them (peers/).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "plim.hpp"

#ifndef PLIM_BENCH_CACHE
// Fallback used when the build passes no cache directory: the files then land in the directory the
// benchmark is started from.
#define PLIM_BENCH_CACHE "."
#endif

namespace plim_bench {

// The vector is a function-local static because registrars in other source files call this during
// static initialization, in an unspecified order across files. The first caller constructs it,
// whichever file that is.
std::vector<ScalingWriter>& scalingWriters() {
  static std::vector<ScalingWriter> writers;
  return writers;
}

WriterRegistrar::WriterRegistrar(const char* name, GzipWriter write, int level) {
  scalingWriters().push_back({name, write, level});
}

// Only spaces are dropped, so "libdeflate -12" becomes "libdeflate-12". The key is also part of
// the cache file's name, so writers need names that still differ without their spaces.
std::string writerKey(const std::string& name) {
  std::string key;
  for (const char c : name) {
    if (c != ' ') key += c;
  }
  return key;
}

// The first call builds the buffer and later calls return it whatever corpus they pass. It is
// empty when the corpus has no "(all)" entry or that entry is empty.
const std::vector<unsigned char>& decodeScalingInput(const Corpus& corpus) {
  static const std::vector<unsigned char> input = [&corpus] {
    std::vector<unsigned char> all;
    for (const CorpusFile& f : corpus) {
      if (f.name == "(all)") all = f.data;
    }
    std::vector<unsigned char> big;
    // Without this return the loop below would append nothing forever.
    if (all.empty()) return big;
    // The loop overshoots the minimum by less than one copy, so this reserve rules out
    // reallocation. With a corpus of 100 MiB it stops at three copies, 300 MiB, within the 356 MiB
    // reserved.
    big.reserve(DECODE_SCALING_INPUT_MIN + all.size());
    while (big.size() < DECODE_SCALING_INPUT_MIN) big.insert(big.end(), all.begin(), all.end());
    return big;
  }();
  return input;
}

// Looks in memory first, then in the cache directory, and runs the writer only when both come up
// empty. The outer vector keeps its 16 slots for good, so returned references stay valid; at()
// throws for a writer index of 16 or more.
const std::vector<unsigned char>& decodeScalingFile(const Corpus& corpus, std::size_t writer) {
  static std::vector<std::vector<unsigned char>> files(16);
  std::vector<unsigned char>& file = files.at(writer);
  if (!file.empty()) return file;
  const std::vector<unsigned char>& input = decodeScalingInput(corpus);
  const ScalingWriter& w = scalingWriters()[writer];
  // The input size is part of the name, so a corpus that repeats to another length gets its own
  // file.
  const std::filesystem::path path =
      std::filesystem::path(PLIM_BENCH_CACHE) /
      (writerKey(w.name) + "-" + std::to_string(input.size()) + ".gz");
  if (std::ifstream in(path, std::ios::binary); in) {
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (file.empty()) {
    std::fprintf(stderr, "decode-scaling: writing the file of %s\n", w.name.c_str());
    file = w.write(input, w.level);
    // An ofstream does not create missing directories, so this has to come before the write.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  return file;
}

namespace {

std::vector<unsigned char> plimWriter(const std::vector<unsigned char>& input, int level) {
  // On every core: the bytes are those of one thread.
  const std::vector<std::byte> out =
      plim::compress(std::as_bytes(std::span(input)), {.level = level, .threads = 0});
  const auto* p = reinterpret_cast<const unsigned char*>(out.data());
  return std::vector<unsigned char>(p, p + out.size());
}

const WriterRegistrar plim6("plim -6", plimWriter, 6);

// Input, compressed file and output buffer are all prepared before the loop, so the first use of a
// writer does not count its compression as decoding time. The output buffer is static and shared
// by these benchmarks, which spares later ones the allocation.
void benchDecodeScaling(benchmark::State& state, const Corpus* corpus, std::size_t writer,
                        unsigned threads) {
  const std::vector<unsigned char>& input = decodeScalingInput(*corpus);
  const std::vector<unsigned char>& file = decodeScalingFile(*corpus, writer);
  static std::vector<std::byte> out;
  out.resize(input.size());
  std::size_t size = 0;
  for (auto _ : state) {
    const auto r = plim::decompress_into(std::as_bytes(std::span(file)), out, {.threads = threads},
                                         std::nothrow);
    if (!r) {
      state.SkipWithError(r.message());
      return;
    }
    size = *r;
    benchmark::DoNotOptimize(out.data());
  }
  // The comparison runs once, after the clock has stopped, on the output of the last iteration.
  // The size is tested first, because a short result could leave matching bytes from an earlier
  // benchmark in the shared buffer.
  if (size != input.size() ||
      !std::equal(input.begin(), input.end(), reinterpret_cast<const unsigned char*>(out.data()))) {
    state.SkipWithError("decoded bytes differ from the input");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
  state.counters["ratio"] = static_cast<double>(file.size()) / static_cast<double>(input.size());
  state.counters["threads"] = threads;
  state.counters["cores"] = scalingCores();
}

void registerDecodeScaling(const Corpus& corpus) {
  const unsigned cores = scalingCores();
  std::vector<unsigned> counts = {1, 2, 4, 8};
  // With 6 cores the counts become 1, 2, 4, 8, 6; with 4 nothing is added, which avoids
  // registering the same name twice.
  if (std::find(counts.begin(), counts.end(), cores) == counts.end()) counts.push_back(cores);
  // Runs after static initialization, so the writers registered from other files are already in
  // the list. Each benchmark keeps the index w, so the list must not be reordered afterwards.
  for (std::size_t w = 0; w < scalingWriters().size(); ++w) {
    for (const unsigned threads : counts) {
      const std::string name = "decode-scaling/" + writerKey(scalingWriters()[w].name) +
                               "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), benchDecodeScaling, &corpus, w, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
}

const Registrar registrar(registerDecodeScaling);

}  // namespace
}  // namespace plim_bench
