// inflate over the corpus compressed at level 6: one call with the whole
// stream and ample output space, and 16 KiB input and output chunks.
// bytes/s counts the decompressed output.
//
// The streams come from the project's compressor, deflate at level 6.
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

struct Compressed {
  std::string name;
  Bytes stream;
  std::size_t original_size;
};

// Decodes one stream from start to end; false on any failure.
bool decodeOnce(StreamRecord& z, const Compressed& c, Bytes& out, std::size_t chunk) {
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

void benchInflate(benchmark::State& state, const std::vector<Compressed>* set, std::size_t chunk) {
  StreamRecord z{};
  if (inflateInit(&z) != STATUS_OK) {
    state.SkipWithError("inflateInit failed");
    return;
  }
  std::size_t largest = 0;
  std::int64_t bytes = 0;
  for (const auto& c : *set) {
    largest = std::max(largest, c.original_size);
    bytes += static_cast<std::int64_t>(c.original_size);
  }
  Bytes out(largest + 1);
  for (auto _ : state) {
    for (const auto& c : *set) {
      if (!decodeOnce(z, c, out, chunk)) {
        state.SkipWithError(("decoding failed: " + c.name).c_str());
        inflateEnd(&z);
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  inflateEnd(&z);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void registerDecompression(const Corpus& corpus) {
  // Benchmarks keep pointers to these sets until exit.
  static std::vector<std::vector<Compressed>> sets;
  sets.reserve(corpus.size());
  std::vector<Compressed> all;
  for (const auto& file : corpus) {
    if (file.name == "(all)") continue;
    Compressed c{file.name, Bytes(deflateRoom(file.data.size())), file.data.size()};
    const std::size_t size = deflateOnce(file.data, 6, c.stream);
    if (size == 0) continue;
    c.stream.resize(size);
    sets.push_back({c});
    all.push_back(std::move(c));
  }
  std::fprintf(stderr, "decompress_bench: %zu streams from deflate at level 6\n", all.size());
  if (all.empty()) return;
  sets.push_back(std::move(all));
  for (const auto& set : sets) {
    const std::string name = set.size() == 1 ? set.front().name : "(all)";
    benchmark::RegisterBenchmark(("inflate/whole/" + name).c_str(), benchInflate, &set,
                                 std::size_t{0});
    benchmark::RegisterBenchmark(("inflate/16KiB/" + name).c_str(), benchInflate, &set,
                                 std::size_t{16384});
  }
}

const Registrar registrar(registerDecompression);

}  // namespace
}  // namespace plim_bench
