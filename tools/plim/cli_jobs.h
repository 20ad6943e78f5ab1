// The four things the command does to one file: compress, decompress, test
// and list.  Each reports its own messages and leaves the input untouched
// unless the whole job succeeded.
#pragma once

#include <cstdint>
#include <string>

#include "cli_report.h"

namespace plim_cli {

struct Settings {
  enum class Mode { compress, decompress, test, list };
  Mode mode = Mode::compress;
  int level = 6;
  bool to_stdout = false;
  bool keep = false;
  bool force = false;
  bool progress = true;
};

// Totals of a --list run, for its last line.
struct ListTotals {
  int files = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

void compressPath(const std::string& path, const Settings& settings, Report& report);
void decompressPath(const std::string& path, const Settings& settings, Report& report);
void listPath(const std::string& path, ListTotals& totals, Report& report);
void listTotals(const ListTotals& totals);

}  // namespace plim_cli
