// What the benchmark files share: the corpus in memory, and a registry
// through which each file adds its benchmarks once the corpus is loaded.
#pragma once

#include <string>
#include <vector>

namespace plim_bench {

struct CorpusFile {
  std::string name;
  std::vector<unsigned char> data;
};

// The files of the corpus directory, sorted by name, then "(all)": every
// file end to end, so that each figure also has one total.
using Corpus = std::vector<CorpusFile>;

using Registration = void (*)(const Corpus& corpus);

// A file of benchmarks declares one of these at namespace scope; main runs
// every registration after loading the corpus.
struct Registrar {
  explicit Registrar(Registration registration);
};

const std::vector<Registration>& registrations();

}  // namespace plim_bench
