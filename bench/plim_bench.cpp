// The benchmark program.  Measures plim through its exported interface over
// the files of a corpus directory:
//
//   plim_bench [--corpus=DIR] [Google Benchmark flags]
//
// DIR defaults to $PLIM_CORPUS, then to the shared corpus beside the source
// tree.  The other files of bench/ register their benchmarks through
// Registrar; bytes/s counts the input of each operation.  Without a corpus
// the program says so and measures nothing.
//
// It names the libplim it has loaded on standard error: tools/bench.sh
// runs this one program against an earlier build of the library too (the
// interface is the same), and the line shows which one was measured.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "bench_corpus.h"
#include "plim.hpp"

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

const std::vector<DecodeSet>& decodeSets(const Corpus& corpus) {
  static const std::vector<DecodeSet> sets = [&corpus] {
    std::vector<DecodeSet> list;
    DecodeSet all{"(all)", {}, 0, 0};
    for (const auto& file : corpus) {
      if (file.name == "(all)") continue;
      CompressedFile c{file.name, std::vector<unsigned char>(deflateRoom(file.data.size())),
                       file.data.size()};
      const std::size_t size = deflateOnce(file.data, 6, c.stream, -15);
      if (size == 0) continue;
      c.stream.resize(size);
      list.push_back({file.name, {c}, c.original_size, c.original_size});
      all.original_size += c.original_size;
      if (c.original_size > all.largest) all.largest = c.original_size;
      all.files.push_back(std::move(c));
    }
    if (!all.files.empty()) list.push_back(std::move(all));
    return list;
  }();
  return sets;
}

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
  Dl_info library{};
  if (dladdr(reinterpret_cast<void*>(&deflate), &library) != 0 && library.dli_fname != nullptr) {
    std::fprintf(stderr, "plim_bench: library %s, version %s\n", library.dli_fname, plimVersion());
  }
  // The C++ rows run libplimcxx's own copy of the engines.
  Dl_info cxx_library{};
  std::string_view (*cxx_version)() noexcept = &plim::version;
  if (dladdr(reinterpret_cast<void*>(cxx_version), &cxx_library) != 0 &&
      cxx_library.dli_fname != nullptr) {
    std::fprintf(stderr, "plim_bench: library %s\n", cxx_library.dli_fname);
  }
  for (auto registration : plim_bench::registrations()) registration(corpus);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
