// inflate over the corpus as raw streams written by plim's deflate at level
// 6: one call with the whole stream and ample output space, and 16 KiB
// input and output chunks.  bytes/s counts the decompressed output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "plim.h"

namespace plim_bench {
namespace {

using Bytes = std::vector<unsigned char>;

// Decodes one stream from start to end; false on any failure.
bool decodeOnce(StreamRecord& z, const CompressedFile& c, Bytes& out, std::size_t chunk) {
  inflateReset(&z);
  const std::size_t step = chunk == 0 ? c.stream.size() : chunk;
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  for (;;) {
    const std::size_t in_n = std::min(step, c.stream.size() - in_pos);
    z.in_next = c.stream.data() + in_pos;
    z.in_left = static_cast<std::uint32_t>(in_n);
    const std::size_t out_n =
        chunk == 0 ? out.size() - out_pos : std::min(chunk, out.size() - out_pos);
    z.out_next = out.data() + out_pos;
    z.out_left = static_cast<std::uint32_t>(out_n);
    const int status = inflate(&z, FLUSH_NONE);
    in_pos += in_n - z.in_left;
    out_pos += out_n - z.out_left;
    if (status == STATUS_STREAM_END) return out_pos == c.original_size;
    if (status != STATUS_OK) return false;
  }
}

void benchInflate(benchmark::State& state, const DecodeSet* set, std::size_t chunk) {
  StreamRecord z{};
  if (inflateInit2(&z, -15) != STATUS_OK) {
    state.SkipWithError("inflateInit2 failed");
    return;
  }
  Bytes out(set->largest + 1);
  for (auto _ : state) {
    for (const auto& c : set->files) {
      if (!decodeOnce(z, c, out, chunk)) {
        state.SkipWithError(("decoding failed: " + c.name).c_str());
        inflateEnd(&z);
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  inflateEnd(&z);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(set->original_size));
}

void registerDecompression(const Corpus& corpus) {
  const auto& sets = decodeSets(corpus);
  std::fprintf(stderr, "decompress_bench: %zu raw streams from deflate at level 6\n",
               sets.empty() ? std::size_t{0} : sets.back().files.size());
  for (const auto& set : sets) {
    benchmark::RegisterBenchmark(("inflate/whole/" + set.name).c_str(), benchInflate, &set,
                                 std::size_t{0});
    benchmark::RegisterBenchmark(("inflate/16KiB/" + set.name).c_str(), benchInflate, &set,
                                 std::size_t{16384});
  }
}

const Registrar registrar(registerDecompression);

}  // namespace
}  // namespace plim_bench
