// The benchmark program.  Measures plim through its exported interface over
// the files of a corpus directory:
//
//   plim_bench [--corpus=DIR] [Google Benchmark flags]
//
// DIR defaults to $PLIM_CORPUS, then to the shared corpus beside the source
// tree.  Each file is one benchmark case per function; bytes/s is of the
// input.  Without a corpus it says so and runs nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plim.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct CorpusFile {
  std::string name;
  Bytes data;
};

std::vector<CorpusFile> loadCorpus(const fs::path& dir) {
  std::vector<CorpusFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({entry.path().filename().string(),
                     Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

// One buffer with every file end to end, so that the totals are one figure.
CorpusFile concatenate(const std::vector<CorpusFile>& files) {
  CorpusFile all{"(all)", {}};
  for (const auto& f : files) all.data.insert(all.data.end(), f.data.begin(), f.data.end());
  return all;
}

void benchCrc32(benchmark::State& state, const CorpusFile* file) {
  const auto n = static_cast<std::uint32_t>(file->data.size());
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, file->data.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void benchAdler32(benchmark::State& state, const CorpusFile* file) {
  const auto n = static_cast<std::uint32_t>(file->data.size());
  for (auto _ : state) benchmark::DoNotOptimize(adler32(1, file->data.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus = PLIM_DEFAULT_CORPUS;
  if (const char* env = std::getenv("PLIM_CORPUS"); env != nullptr && *env != '\0') corpus = env;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
      corpus = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());

  static std::vector<CorpusFile> files = loadCorpus(corpus);
  if (files.empty()) {
    std::fprintf(stderr, "plim_bench: no corpus files in %s; nothing to measure\n",
                 corpus.string().c_str());
    return 0;
  }
  std::fprintf(stderr, "plim_bench: corpus %s, %zu files\n", corpus.string().c_str(), files.size());
  static CorpusFile all = concatenate(files);

  for (const CorpusFile* f : {&all}) {
    benchmark::RegisterBenchmark(("crc32/" + f->name).c_str(), benchCrc32, f);
    benchmark::RegisterBenchmark(("adler32/" + f->name).c_str(), benchAdler32, f);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
