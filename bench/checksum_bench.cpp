// crc32 and adler32 over the whole corpus at once.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_corpus.h"
#include "plim.h"

namespace plim_bench {
namespace {

template <std::uint32_t (*Checksum)(std::uint32_t, const unsigned char*, std::uint32_t)>
void benchChecksum(benchmark::State& state, const CorpusFile* file) {
  const auto n = static_cast<std::uint32_t>(file->data.size());
  for (auto _ : state) benchmark::DoNotOptimize(Checksum(0, file->data.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void registerChecksums(const Corpus& corpus) {
  const CorpusFile* all = &corpus.back();
  benchmark::RegisterBenchmark("crc32/(all)", benchChecksum<crc32>, all);
  benchmark::RegisterBenchmark("adler32/(all)", benchChecksum<adler32>, all);
}

const Registrar registrar(registerChecksums);

}  // namespace
}  // namespace plim_bench
