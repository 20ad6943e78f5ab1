// What the command does to one file: compress, decompress, test or list
// it.  A job runs in two steps, so that the wait for the disk overlaps
// other work: the work itself (read, code, write the output unnamed or
// hidden), then the placing (the output synced and put in place, the
// input removed).  Each job reports into its own held report and leaves
// its input untouched unless it succeeded and the input is still, under
// its name, the file that was read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_gzip.h"
#include "cli_input.h"
#include "cli_names.h"
#include "cli_output.h"
#include "cli_report.h"

namespace plim_cli {

struct Settings {
  // index: write FILE's index beside it; range: write a range of its
  // uncompressed bytes to standard output.
  enum class Mode { compress, decompress, test, list, index, range };
  Mode mode = Mode::compress;
  int level = 6;
  unsigned threads = 1;  // the threads the command may use, resolved: at least 1
  bool to_stdout = false;
  bool keep = false;
  bool force = false;
  bool progress = true;
  bool recursive = false;
  bool durable = true;  // outputs reach the disk before their inputs are removed
  // -N (true) or -n (false); without either, names and times are stored
  // when compressing and not restored when decompressing.
  std::optional<bool> names;
  Suffixes suffixes;
  // The range: from offset, length bytes (all that follow when absent).
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// Where the index of a gzip file goes: beside it, its name and this.
constexpr const char* INDEX_SUFFIX = ".idx";

// What a thread keeps from one job to the next: engines and buffers, set
// up once rather than for every file.
struct Workbench {
  MemberWriter writer;
  MemberReader reader;
  std::vector<unsigned char> buffer;
};

// An output ready to be put in place, and the input it replaces.
struct Placing {
  SafeOutput output;
  Input input;
  struct stat attributes {};  // for the output
  std::uint64_t bytes_read = 0;
  std::string verb;  // "compressed" or "decompressed"
  double percent = 0;
  bool remove_input = true;
};

// A line of --list.
struct ListRow {
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t crc = 0;
  std::string date;  // for --verbose
  std::string name;
};

struct Job {
  std::string path;  // "-" for standard input
  bool walked = false;
  unsigned threads = 1;  // for compressing
  Report report;
  // Standard output, in the order of the jobs; false, with errno, when a
  // write failed.
  std::function<bool(const unsigned char* data, std::size_t n)> to_stdout;
  std::optional<Placing> placing;
  std::optional<ListRow> row;
};

// The first step, on any thread.
void runJob(Job& job, const Settings& settings, Workbench& bench);
// The second, when the first left an output to place: on disk, in place,
// and the input removed.  For many jobs at once it comes in three parts,
// so that one flush of a directory serves them all:
//   settleOutput: the output's attributes and data on disk, then the file
//     under its name (mostly waits for the disk: many jobs at once, on as
//     many threads);
//   syncDirectories: each directory of settled jobs' outputs flushed once;
//   finishPlacing: the input removed, unless it changed (one job each, on
//     any thread).
void placeJob(Job& job, const Settings& settings);
void settleOutput(Job& job, const Settings& settings);
void syncDirectories(const std::vector<Job*>& jobs, const Settings& settings);
void finishPlacing(Job& job, const Settings& settings);

// A job that replaces its input: the output goes beside it and the input
// is removed.
bool inPlace(const Settings& settings);

// The text of an errno value; a write that failed without one still says so.
std::string errnoText(int saved);

// The size reduction in percent, for messages and listings.
double reduction(std::uint64_t compressed, std::uint64_t uncompressed);

}  // namespace plim_cli
