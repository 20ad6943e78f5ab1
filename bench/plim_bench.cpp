// The benchmark program.  Measures plim through its exported interface over
// the files of a corpus directory:
//
//   plim_bench [--corpus=DIR] [Google Benchmark flags]
//
// DIR defaults to $PLIM_CORPUS, then to the shared corpus beside the source
// tree.  The other files of bench/ register their benchmarks through
// Registrar; bytes/s counts the input of each operation.  Without a corpus
// the program says so and measures nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench_corpus.h"

namespace plim_bench {

namespace {

std::vector<Registration>& registry() {
  static std::vector<Registration> list;
  return list;
}

Corpus loadCorpus(const std::filesystem::path& dir) {
  Corpus files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({entry.path().filename().string(),
                     std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                                std::istreambuf_iterator<char>())});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  if (!files.empty()) {
    CorpusFile all{"(all)", {}};
    for (const auto& f : files) all.data.insert(all.data.end(), f.data.begin(), f.data.end());
    files.push_back(std::move(all));
  }
  return files;
}

}  // namespace

Registrar::Registrar(Registration registration) {
  registry().push_back(registration);
}

const std::vector<Registration>& registrations() {
  return registry();
}

}  // namespace plim_bench

int main(int argc, char** argv) {
  std::filesystem::path corpus_dir = PLIM_DEFAULT_CORPUS;
  if (const char* env = std::getenv("PLIM_CORPUS"); env != nullptr && *env != '\0') {
    corpus_dir = env;
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
      corpus_dir = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());

  // Benchmarks keep pointers into the corpus, so it lives until exit.
  static const plim_bench::Corpus corpus = plim_bench::loadCorpus(corpus_dir);
  if (corpus.empty()) {
    std::fprintf(stderr, "plim_bench: no corpus files in %s; nothing to measure\n",
                 corpus_dir.string().c_str());
    return 0;
  }
  std::fprintf(stderr, "plim_bench: corpus %s, %zu files\n", corpus_dir.string().c_str(),
               corpus.size() - 1);
  for (auto registration : plim_bench::registrations()) registration(corpus);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
