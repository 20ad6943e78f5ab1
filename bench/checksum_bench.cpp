// crc32 and adler32 over the whole corpus at once, and over each file in
// a call of its own ("(files)": the sizes a caller meets file by file).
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

template <std::uint32_t (*Checksum)(std::uint32_t, const unsigned char*, std::uint32_t)>
void benchChecksumFiles(benchmark::State& state, const Corpus* corpus) {
  const auto files = checksumFiles(*corpus);
  for (auto _ : state) {
    for (const CorpusFile* f : files) {
      benchmark::DoNotOptimize(
          Checksum(0, f->data.data(), static_cast<std::uint32_t>(f->data.size())));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(checksumFilesBytes(files)));
}

void registerChecksums(const Corpus& corpus) {
  const CorpusFile* all = &corpus.back();
  benchmark::RegisterBenchmark("crc32/(all)", benchChecksum<crc32>, all);
  benchmark::RegisterBenchmark("adler32/(all)", benchChecksum<adler32>, all);
  benchmark::RegisterBenchmark("crc32/(files)", benchChecksumFiles<crc32>, &corpus);
  benchmark::RegisterBenchmark("adler32/(files)", benchChecksumFiles<adler32>, &corpus);
}

const Registrar registrar(registerChecksums);

}  // namespace
}  // namespace plim_bench
