// What the command does to each operand: compress, decompress, test or
// list it, or, with -r, every file below a directory.  Each job reports
// its own messages and leaves its input untouched unless it succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli_names.h"
#include "cli_report.h"

namespace plim_cli {

struct Settings {
  enum class Mode { compress, decompress, test, list };
  Mode mode = Mode::compress;
  int level = 6;
  unsigned threads = 0;  // compressing: 0 for every core the process may use
  bool to_stdout = false;
  bool keep = false;
  bool force = false;
  bool progress = true;
  bool recursive = false;
  // -N (true) or -n (false); without either, names and times are stored
  // when compressing and not restored when decompressing.
  std::optional<bool> names;
  Suffixes suffixes;
};

// Totals of a --list run, for its last line.
struct ListTotals {
  int files = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

// One operand of the command line: a file, "-" for standard input, or
// with -r a directory, whose tree is walked without following symbolic
// links.
void processOperand(const std::string& path, const Settings& settings, Report& report,
                    ListTotals& totals);
void listTotals(const ListTotals& totals, Report& report);

}  // namespace plim_cli
