// Random access (plim_index.hpp) over a gzip file of the corpus repeated
// to at least 1 GiB, written by plim at level 6 (kept in the build tree,
// as the decode-scaling files are):
//
//   index/decode/threads:N   decompress_into() alone, for comparison;
//   index/record/threads:N   the same recording an index: its cost;
//   index/build/threads:N    gzip_index::build() (a decoding that records,
//                            then the windows trimmed), with the index's
//                            size beside the file's;
//   index/read               4 KiB reads at random offsets through
//                            gzip_reader over the file on disk: median and
//                            99th percentile of 2000 reads, in ms;
//   index/parallel/threads:N decompress_into() on N threads with the index.
//
// The first run writes the file too; then
//
//   build/release/bench/plim_bench --benchmark_filter='^index/'
//       --benchmark_enable_random_interleaving=true
//
// (interleaved, so that decoding with and without recording share the
// machine's load alike; the _min rows, the fastest of five, count).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "plim_index.hpp"

#ifndef PLIM_BENCH_CACHE
// Fallback used when the build passes no cache directory: the file then goes to the working
// directory.
#define PLIM_BENCH_CACHE "."
#endif

namespace plim_bench {
namespace {

inline constexpr std::size_t INDEX_INPUT_MIN = std::size_t{1} << 30;

// The expected output, its gzip form in memory and the same gzip file on disk. Decoding and
// building use the bytes in memory, while the read benchmark opens path. All three stay empty
// without a corpus, which the benchmarks detect by testing file.
struct Big {
  std::vector<unsigned char> input;
  std::vector<unsigned char> file;
  std::filesystem::path path;
};

// Built once, on the first call, and kept until exit; the corpus passed later is ignored. A cached
// file is loaded if there is one, otherwise the input is compressed on all cores and saved for the
// next run.
const Big& big(const Corpus& corpus) {
  static Big b = [&corpus] {
    Big x;
    std::vector<unsigned char> all;
    for (const CorpusFile& f : corpus) {
      if (f.name == "(all)") all = f.data;
    }
    // Also keeps the loop below from running forever on an empty corpus.
    if (all.empty()) return x;
    x.input.reserve(INDEX_INPUT_MIN + all.size());
    while (x.input.size() < INDEX_INPUT_MIN) x.input.insert(x.input.end(), all.begin(), all.end());
    x.path = std::filesystem::path(PLIM_BENCH_CACHE) /
             ("index-plim-6-" + std::to_string(x.input.size()) + ".gz");
    if (std::ifstream in(x.path, std::ios::binary); in) {
      x.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reached with an empty vector both when the cache file could not be opened and when it holds
    // no bytes; either way it is written anew.
    if (x.file.empty()) {
      std::fprintf(stderr, "index: writing %s\n", x.path.c_str());
      const std::vector<std::byte> out =
          plim::compress(std::as_bytes(std::span(x.input)), {.level = 6, .threads = 0});
      const auto* p = reinterpret_cast<const unsigned char*>(out.data());
      x.file.assign(p, p + out.size());
      std::filesystem::create_directories(x.path.parent_path());
      std::ofstream(x.path, std::ios::binary)
          .write(reinterpret_cast<const char*>(x.file.data()),
                 static_cast<std::streamsize>(x.file.size()));
    }
    return x;
  }();
  return b;
}

// One index shared by the read and parallel benchmarks, built on first use. Callers test that the
// file is not empty before they come here, so build() is not given an empty buffer.
const plim::gzip_index& bigIndex(const Corpus& corpus) {
  static const plim::gzip_index index =
      plim::gzip_index::build(std::as_bytes(std::span(big(corpus).file)), {.threads = 0});
  return index;
}

// One buffer for all decoding runs. They ask for the same size, so only the first call allocates
// and zero-fills; later calls leave the contents as they are.
std::vector<std::byte>& output(std::size_t size) {
  static std::vector<std::byte> out;
  out.resize(size);
  return out;
}

// Serves three families: neither flag gives index/decode, record gives index/record and with_index
// gives index/parallel. Nothing is registered with both flags.
void benchDecode(benchmark::State& state, const Corpus* corpus, unsigned threads, bool record,
                 bool with_index) {
  const Big& b = big(*corpus);
  if (b.file.empty()) return state.SkipWithError("no corpus");
  // Fetched before the loop, so that building the shared index is not timed as decoding.
  const plim::gzip_index* index = with_index ? &bigIndex(*corpus) : nullptr;
  std::vector<std::byte>& out = output(b.input.size());
  for (auto _ : state) {
    // A fresh index for each iteration, so that no recording starts with points from the one
    // before.
    plim::gzip_index recorded;
    const auto r = plim::decompress_into(
        std::as_bytes(std::span(b.file)), out,
        {.threads = threads, .index = index, .record = record ? &recorded : nullptr}, std::nothrow);
    if (!r || *r != b.input.size()) return state.SkipWithError("decoding failed");
    if (record) state.counters["points"] = static_cast<double>(recorded.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(b.input.size()));
  state.counters["threads"] = threads;
}

// The index is serialized inside the loop to learn its size, so the measured time covers build()
// and serialize() together.
void benchBuild(benchmark::State& state, const Corpus* corpus, unsigned threads) {
  const Big& b = big(*corpus);
  if (b.file.empty()) return state.SkipWithError("no corpus");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const plim::gzip_index index =
        plim::gzip_index::build(std::as_bytes(std::span(b.file)), {.threads = threads});
    bytes = index.serialize().size();
    state.counters["points"] = static_cast<double>(index.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(b.input.size()));
  state.counters["index_bytes"] = static_cast<double>(bytes);
  state.counters["file_bytes"] = static_cast<double>(b.file.size());
  // Relative to the compressed file, not the input: an index of 2 MB beside a file of 400 MB gives
  // 0.5.
  state.counters["index_percent"] =
      100.0 * static_cast<double>(bytes) / static_cast<double>(b.file.size());
}

void benchRead(benchmark::State& state, const Corpus* corpus) {
  const Big& b = big(*corpus);
  if (b.file.empty()) return state.SkipWithError("no corpus");
  const plim::gzip_index& index = bigIndex(*corpus);
  // Opened before the loop, so the latencies cover reads alone and not the setup of the reader.
  plim::gzip_reader reader(b.path, index);
  // The fixed seed gives the same sequence of offsets in each run, which keeps the latencies of
  // different runs comparable.
  std::mt19937_64 random(42);
  std::vector<std::byte> piece(4096);
  std::vector<double> ms;
  for (auto _ : state) {
    // Each iteration starts over, so the percentiles below describe the last 2000 reads only.
    ms.clear();
    for (int i = 0; i < 2000; ++i) {
      // Staying below size minus 4096 keeps the whole piece inside the input. The subtraction
      // cannot wrap, since a non-empty input has at least 1 GiB.
      const std::uint64_t offset = random() % (b.input.size() - piece.size());
      // The clock readings enclose read_at() alone; drawing the offset and comparing the bytes
      // stay out of the latencies, though not out of the benchmark's own time.
      const auto t0 = std::chrono::steady_clock::now();
      reader.read_at(offset, piece);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (std::memcmp(piece.data(), b.input.data() + offset, piece.size()) != 0) {
        return state.SkipWithError("read other bytes");
      }
    }
  }
  // The picks below need sorted values: of 2000, index 1000 is the median, index 1980 the 99th
  // percentile and the last one the maximum.
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}

// The fastest of the repetitions: on a shared machine the others mostly
// measure the neighbours.
double fastest(const std::vector<double>& v) {
  // Needs at least one value, because dereferencing the end of an empty vector is undefined; the
  // benchmarks that use it run five repetitions.
  return *std::min_element(v.begin(), v.end());
}

void registerIndex(const Corpus& corpus) {
  for (const unsigned threads : {1u, 2u, 4u, 8u}) {
    for (const bool record : {false, true}) {
      // Recording is measured at the two ends only, which leaves decode at 1, 2, 4 and 8 threads
      // and record at 1 and 8.
      if (record && threads != 1 && threads != 8) continue;
      const std::string name = std::string("index/") + (record ? "record" : "decode") +
                               "/threads:" + std::to_string(threads);
      // Real time is used because the work is spread over threads, and the CPU time reported by
      // default is that of the main thread. Each repetition decodes once, and only the aggregates
      // are printed, with "min" added to the standard ones.
      benchmark::RegisterBenchmark(name.c_str(), benchDecode, &corpus, threads, record, false)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(5)
          ->ComputeStatistics("min", fastest)
          ->ReportAggregatesOnly(true);
    }
  }
  for (const unsigned threads : {1u, 8u}) {
    benchmark::RegisterBenchmark(("index/build/threads:" + std::to_string(threads)).c_str(),
                                 benchBuild, &corpus, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  // A single iteration already holds 2000 timed reads; the figures to look at are the counters,
  // not the time of the iteration.
  benchmark::RegisterBenchmark("index/read", benchRead, &corpus)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  // Same thread counts and settings as index/decode, so that the two families differ only in the
  // index being passed.
  for (const unsigned threads : {1u, 2u, 4u, 8u}) {
    benchmark::RegisterBenchmark(("index/parallel/threads:" + std::to_string(threads)).c_str(),
                                 benchDecode, &corpus, threads, false, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->ComputeStatistics("min", fastest)
        ->ReportAggregatesOnly(true);
  }
}

const Registrar registrar(registerIndex);

}  // namespace
}  // namespace plim_bench
