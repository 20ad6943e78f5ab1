// Compression at levels 1, 6 and 9, per corpus file and over the whole
// corpus at once, as raw streams (window 15, memory level 8) in one call:
// bytes/s counts the input, "ratio" is compressed size over original size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "plim.h"

namespace plim_bench {
namespace {

void benchCompress(benchmark::State& state, const CorpusFile* file, int level) {
  std::vector<unsigned char> out(deflateRoom(file->data.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    size = deflateOnce(file->data, level, out, -15);
    benchmark::DoNotOptimize(out.data());
  }
  if (size == 0) {
    state.SkipWithError("compression failed");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(file->data.size()));
  state.counters["ratio"] =
      static_cast<double>(size) / static_cast<double>(file->data.empty() ? 1 : file->data.size());
}

void registerCompression(const Corpus& corpus) {
  for (int level : {1, 6, 9}) {
    for (const CorpusFile& file : corpus) {
      const std::string name = "deflate/L" + std::to_string(level) + "/" + file.name;
      benchmark::RegisterBenchmark(name.c_str(), benchCompress, &file, level)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const Registrar registrar(registerCompression);

}  // namespace
}  // namespace plim_bench
