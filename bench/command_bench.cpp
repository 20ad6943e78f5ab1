// The plim command on a large file: the corpus repeated to LARGE_SIZE bytes,
// compressed with "plim -c" on one thread ("command/plim -c") and on all
// the cores the process may use ("-T0"), and decompressed with "plim -dc",
// each run as a process with its output going to /dev/null.  bytes/s counts the
// uncompressed size both ways.
//
// And on many small files ("command/files/..."): SMALL_COUNT files of 100
// bytes to 20 KB cut from the corpus, compressed and decompressed in place
// by one run of the command over all of them, by default (every core) and
// with -T1, beside the peer's commands when they are installed.  Each
// round starts from a fresh copy of the files, written and synced before
// the clock starts.  bytes/s counts the uncompressed size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    execvp(argv[0], argv.data());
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

// ---------------------------------------------------------------------------
// Many small files

constexpr int SMALL_COUNT = 2000;

struct SmallSet {
  std::filesystem::path dir;
  std::vector<std::string> names;
  std::vector<std::vector<unsigned char>> plain, packed;
  std::uint64_t bytes = 0;
};

std::vector<unsigned char> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Made on first use: the pieces (sizes spread evenly on a log scale), and
// each compressed alone by plim -6, for the decompression runs.
const SmallSet* smallSet(const Corpus& corpus) {
  static SmallSet set;
  if (!set.names.empty()) return &set;
  if (corpus.empty() || corpus.back().data.size() < 40000) return nullptr;
  const auto& all = corpus.back().data;
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  set.dir = pattern;
  std::uint64_t state = 27;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  std::filesystem::create_directory(set.dir / "make");
  for (int i = 0; i < SMALL_COUNT; ++i) {
    const double unit = static_cast<double>(next() % 1000000) / 1e6;
    const auto n = static_cast<std::size_t>(100.0 * std::pow(200.0, unit));
    const std::size_t at = next() % (all.size() - n);
    set.names.push_back(std::to_string(10000 + i).insert(0, 1, 'f'));
    set.plain.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                           all.begin() + static_cast<std::ptrdiff_t>(at + n));
    set.bytes += n;
    const auto path = set.dir / "make" / set.names.back();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(set.plain.back().data()),
               static_cast<std::streamsize>(n));
    if (!runCommand({PLIM_COMMAND, "-c", "-T1", path.string()}, "/dev/null",
                    path.string() + ".gz")) {
      return nullptr;
    }
    set.packed.push_back(readAll(path.string() + ".gz"));
  }
  std::filesystem::remove_all(set.dir / "make");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(set.dir, ec);
  });
  return &set;
}

// A fresh copy of the set, plain or compressed, on disk; the paths.
std::vector<std::string> freshCopy(const SmallSet& set, bool packed) {
  const auto work = set.dir / "work";
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  std::filesystem::create_directory(work);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < set.names.size(); ++i) {
    const auto& data = packed ? set.packed[i] : set.plain[i];
    paths.push_back((work / set.names[i]).string() + (packed ? ".gz" : ""));
    std::ofstream(paths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  sync();
  return paths;
}

// One run of program with its arguments over the whole set, in place.
void benchFiles(benchmark::State& state, const Corpus* corpus, bool decompress,
                std::vector<std::string> command) {
  const SmallSet* set = smallSet(*corpus);
  if (set == nullptr) {
    state.SkipWithError("could not prepare the small files");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> args = command;
    const std::vector<std::string> paths = freshCopy(*set, decompress);
    args.insert(args.end(), paths.begin(), paths.end());
    state.ResumeTiming();
    if (!runCommand(args, "/dev/null", "/dev/null")) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set->bytes));
  state.counters["files"] = SMALL_COUNT;
}

// Whether a program of that name is on PATH.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (access((dirs.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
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

  struct Case {
    const char* name;
    bool decompress;
    std::vector<std::string> command;
  };
  std::vector<Case> cases = {
      {"command/files/compress/plim", false, {PLIM_COMMAND}},
      {"command/files/compress/plim -T1", false, {PLIM_COMMAND, "-T1"}},
      {"command/files/decompress/plim", true, {PLIM_COMMAND, "-d"}},
      {"command/files/decompress/plim -T1", true, {PLIM_COMMAND, "-d", "-T1"}},
  };
  // The peer's own commands, when installed (no durability: they do not
  // sync), at the same level.
  if (onPath("libdeflate-gzip")) {
    cases.push_back({"libdeflate/command/files/compress/gzip -6", false, {"libdeflate-gzip", "-6"}});
  }
  if (onPath("libdeflate-gunzip")) {
    cases.push_back({"libdeflate/command/files/decompress/gunzip", true, {"libdeflate-gunzip"}});
  }
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name, benchFiles, &corpus, c.decompress, c.command)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  }
}

const Registrar registrar(registerCommand);

}  // namespace
}  // namespace plim_bench
