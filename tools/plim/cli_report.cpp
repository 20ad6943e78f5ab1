/*
 * Messages go straight to stderr; only their counts are kept, for exitStatus() to read.
 */
#include "cli_report.h"

#include <fmt/core.h>

#include <cstdio>

namespace plim_cli {

void Report::error(std::string_view name, std::string_view text) {
  ++errors_;
  fmt::print(stderr, "plim: {}: {}\n", name, text);
}

void Report::warning(std::string_view name, std::string_view text) {
  // Counted before the quiet test, so a silenced warning alone still yields 2.
  ++warnings_;
  if (!quiet) fmt::print(stderr, "plim: {}: {}\n", name, text);
}

void Report::note(std::string_view text) const {
  if (verbose) fmt::print(stderr, "{}\n", text);
}

}  // namespace plim_cli
