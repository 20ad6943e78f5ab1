// The plim command on a large file: the corpus repeated to LARGE_SIZE bytes,
// compressed with "plim -c" on one thread ("command/plim -c") and on all
// the cores the process may use ("-T0"), and decompressed with "plim -dc",
// each run as a process with its output going to /dev/null.  bytes/s counts the
// uncompressed size both ways.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_corpus.h"

namespace plim_bench {
namespace {

// Large enough that process start-up is noise, small enough for a quick run.
constexpr std::size_t LARGE_SIZE = 64u << 20;

struct LargeFile {
  std::filesystem::path dir, plain, packed;
  std::size_t size = 0;
};

bool runCommand(const std::vector<std::string>& args, const std::string& in,
                const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    std::vector<char*> argv;
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The whole corpus repeated until it reaches LARGE_SIZE; 0 for an empty one,
// since repeating nothing would never get there.
std::size_t largeSize(const Corpus& corpus) {
  const std::size_t all = corpus.empty() ? 0 : corpus.back().data.size();
  return all == 0 ? 0 : (LARGE_SIZE + all - 1) / all * all;
}

// Written on first use, so that a run that filters the command out does not
// pay for it.
const LargeFile* largeFile(const Corpus& corpus) {
  static LargeFile file;
  if (file.size != 0) return &file;
  if (largeSize(corpus) == 0) return nullptr;
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  file.dir = pattern;
  file.plain = file.dir / "large";
  file.packed = file.dir / "large.gz";
  const auto& all = corpus.back().data;
  std::ofstream out(file.plain, std::ios::binary);
  while (file.size < LARGE_SIZE) {
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    file.size += all.size();
  }
  out.close();
  if (!runCommand({PLIM_COMMAND, "-c"}, file.plain, file.packed)) return nullptr;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(file.dir, ec);
  });
  return &file;
}

// Compressing takes one thread unless all (-T0) is asked for.
void benchCommand(benchmark::State& state, const Corpus* corpus, bool decompress,
                  const char* threads) {
  const LargeFile* file = largeFile(*corpus);
  if (file == nullptr) {
    state.SkipWithError("could not prepare the large file");
    return;
  }
  for (auto _ : state) {
    const bool ok = decompress
                        ? runCommand({PLIM_COMMAND, "-dc"}, file->packed, "/dev/null")
                        : runCommand({PLIM_COMMAND, "-c", threads}, file->plain, "/dev/null");
    if (!ok) {
      state.SkipWithError("the plim command failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->size));
  state.counters["ratio"] = static_cast<double>(std::filesystem::file_size(file->packed)) /
                            static_cast<double>(file->size);
}

void registerCommand(const Corpus& corpus) {
  if (!std::filesystem::exists(PLIM_COMMAND) || largeSize(corpus) == 0) return;
  const std::string size = std::to_string(largeSize(corpus) >> 20) + "MiB";
  benchmark::RegisterBenchmark(("command/plim -c/" + size).c_str(), benchCommand, &corpus, false,
                               "-T1")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("command/plim -c -T0/" + size).c_str(), benchCommand, &corpus,
                               false, "-T0")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("command/plim -dc/" + size).c_str(), benchCommand, &corpus, true,
                               "")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

const Registrar registrar(registerCommand);

}  // namespace
}  // namespace plim_bench
