// Compression on threads: levels 6 and 9 over a large input (the corpus
// repeated to at least 64 MiB), raw, window 15, memory level 8, through
// the C++ library's one call with 1, 2, 4, 8 threads and as many as the
// process may use.  Wall-clock time: bytes/s counts the input; the counters
// say how many threads ran and how many cores the process had.  The output
// is the same for every count (checked here once per level).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <sched.h>

#include "bench_corpus.h"
#include "plim.hpp"

namespace plim_bench {

unsigned scalingCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return 1;
}

const std::vector<unsigned char>& scalingInput(const Corpus& corpus) {
  static const std::vector<unsigned char> input = [&corpus] {
    std::vector<unsigned char> all;
    for (const CorpusFile& f : corpus) {
      if (f.name == "(all)") all = f.data;
    }
    std::vector<unsigned char> big;
    if (all.empty()) return big;
    big.reserve(SCALING_INPUT_MIN + all.size());
    while (big.size() < SCALING_INPUT_MIN) big.insert(big.end(), all.begin(), all.end());
    return big;
  }();
  return input;
}

namespace {

std::vector<std::byte> compressOn(const std::vector<unsigned char>& input, int level,
                                  unsigned threads) {
  plim::compress_options o;
  o.format = plim::format::raw;
  o.level = level;
  o.threads = threads;
  return plim::compress(std::as_bytes(std::span(input)), o);
}

void benchScaling(benchmark::State& state, const Corpus* corpus, int level, unsigned threads) {
  const std::vector<unsigned char>& input = scalingInput(*corpus);
  std::size_t size = 0;
  for (auto _ : state) {
    const std::vector<std::byte> out = compressOn(input, level, threads);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The same bytes as on one thread, once.
  static std::vector<std::byte> one[10];
  if (one[level].empty()) one[level] = compressOn(input, level, 1);
  if (compressOn(input, level, threads) != one[level]) {
    state.SkipWithError("the output depends on the thread count");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(input.size());
  state.counters["threads"] = threads;
  state.counters["cores"] = scalingCores();
}

void registerScaling(const Corpus& corpus) {
  const unsigned cores = scalingCores();
  for (int level : {6, 9}) {
    std::vector<unsigned> counts = {1, 2, 4, 8};
    if (std::find(counts.begin(), counts.end(), cores) == counts.end()) counts.push_back(cores);
    for (unsigned threads : counts) {
      const std::string name =
          "scaling/L" + std::to_string(level) + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), benchScaling, &corpus, level, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
}

const Registrar registrar(registerScaling);

}  // namespace
}  // namespace plim_bench
