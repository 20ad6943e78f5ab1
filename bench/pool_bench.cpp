// The worker pool's cost: the same one-call work on threads of its own and
// on a pool of as many threads (level 6 compression and decoding of the
// corpus repeated to at least 16 MiB, 4 threads; and a call of 1 MiB,
// where starting threads weighs most).  Wall-clock time; the pool is made
// once, outside the timing, as a program that shares one would.  The
// bytes are checked to be the same once per case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "plim.hpp"

namespace plim_bench {
namespace {

constexpr unsigned POOL_BENCH_THREADS = 4;

std::vector<unsigned char> poolInput(const Corpus& corpus, std::size_t size) {
  std::vector<unsigned char> all;
  for (const CorpusFile& f : corpus) {
    if (f.name == "(all)") all = f.data;
  }
  std::vector<unsigned char> big;
  if (all.empty()) return big;
  while (big.size() < size) big.insert(big.end(), all.begin(), all.end());
  big.resize(size);
  return big;
}

plim::worker_pool& benchPool() {
  static plim::worker_pool pool(POOL_BENCH_THREADS);
  return pool;
}

void benchPoolCompress(benchmark::State& state, const Corpus* corpus, std::size_t size,
                       bool pooled) {
  const std::vector<unsigned char> input = poolInput(*corpus, size);
  const auto bytes = std::as_bytes(std::span(input));
  plim::compress_options o{.threads = POOL_BENCH_THREADS};
  if (pooled) o.pool = &benchPool();
  for (auto _ : state) {
    const std::vector<std::byte> out = plim::compress(bytes, o);
    benchmark::DoNotOptimize(out.data());
  }
  if (plim::compress(bytes, o) != plim::compress(bytes, {.threads = POOL_BENCH_THREADS})) {
    state.SkipWithError("the pool changed the bytes");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void benchPoolDecompress(benchmark::State& state, const Corpus* corpus, std::size_t size,
                         bool pooled) {
  const std::vector<unsigned char> input = poolInput(*corpus, size);
  const std::vector<std::byte> packed = plim::compress(std::as_bytes(std::span(input)));
  plim::decompress_options o{.threads = POOL_BENCH_THREADS};
  if (pooled) o.pool = &benchPool();
  for (auto _ : state) {
    const std::vector<std::byte> out = plim::decompress(packed, o);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void registerPool(const Corpus& corpus) {
  struct Size {
    const char* name;
    std::size_t bytes;
  };
  for (const Size s : {Size{"16MiB", std::size_t{16} << 20}, Size{"1MiB", std::size_t{1} << 20}}) {
    for (const bool pooled : {false, true}) {
      const std::string tail = std::string("/") + s.name + (pooled ? "/pool" : "/own");
      benchmark::RegisterBenchmark(("pool/compress" + tail).c_str(), benchPoolCompress, &corpus,
                                   s.bytes, pooled)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // Decoding on threads starts at 1 MiB of compressed data.
      if (s.bytes < (std::size_t{4} << 20)) continue;
      benchmark::RegisterBenchmark(("pool/decompress" + tail).c_str(), benchPoolDecompress, &corpus,
                                   s.bytes, pooled)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

const Registrar registrar(registerPool);

}  // namespace
}  // namespace plim_bench
