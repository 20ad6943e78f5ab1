// inflate over the corpus compressed at level 6: one call with the whole
// stream and ample output space, and 16 KiB input and output chunks.
// bytes/s counts the decompressed output.
//
// The streams come from the project's compressor (deflateInit_ + deflate at
// level 6).  Where that is not available (deflateInit_ fails), the
// RFC 1950 level-6 streams of the shared vectors beside the corpus
// directory stand in, for the corpus files they cover; the program says
// which it measures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

bool compressLevel6(const Bytes& data, Bytes& out) {
  StreamRecord z{};
  if (deflateInit(&z, 6) != STATUS_OK) return false;
  out.resize(data.size() + data.size() / 8 + 1024);
  z.in_next = data.data();
  z.in_left = static_cast<std::uint32_t>(data.size());
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  const int status = deflate(&z, FLUSH_FINISH);
  out.resize(z.out_total);
  deflateEnd(&z);
  return status == STATUS_STREAM_END;
}

std::filesystem::path vectorsDir() {
  std::filesystem::path corpus = PLIM_DEFAULT_CORPUS;
  if (const char* env = std::getenv("PLIM_CORPUS"); env != nullptr && *env != '\0') corpus = env;
  return corpus.parent_path() / "vectors";
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  Bytes probe;
  const bool have_compressor = compressLevel6(Bytes(64, 'a'), probe);
  std::vector<Compressed> all;
  for (const auto& file : corpus) {
    if (file.name == "(all)") continue;
    Compressed c{file.name, {}, file.data.size()};
    if (have_compressor) {
      if (!compressLevel6(file.data, c.stream)) continue;
    } else {
      c.stream = readFile(vectorsDir() / (file.name + ".L6.rfc1950"));
      if (c.stream.empty()) continue;
    }
    sets.push_back({c});
    all.push_back(std::move(c));
  }
  std::fprintf(stderr, "decompress_bench: %zu streams from %s\n", all.size(),
               have_compressor ? "deflate at level 6" : "the shared vectors (*.L6.rfc1950)");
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
