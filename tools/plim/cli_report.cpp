/*
 * Counts errors and warnings and passes message text through say(), which writes it at once or, in
 * a held report, keeps it until absorb().
 */
#include "cli_report.h"

#include <fmt/core.h>
#include <unistd.h>

#include "cli_io.h"

namespace plim_cli {

void writeToStandardError(std::string_view text) {
  (void)writeFully(STDERR_FILENO, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

Report Report::held() const {
  Report r;
  r.quiet = quiet;
  r.verbose = verbose;
  r.holding_ = true;
  return r;
}

void Report::say(std::string text) {
  if (holding_) {
    held_ += text;
  } else {
    writeToStandardError(text);
  }
}

void Report::error(std::string_view name, std::string_view text) {
  ++errors_;
  say(fmt::format("plim: {}: {}\n", name, text));
}

void Report::warning(std::string_view name, std::string_view text) {
  // Counted even when quiet, so the exit status still shows the warning.
  ++warnings_;
  if (!quiet) say(fmt::format("plim: {}: {}\n", name, text));
}

void Report::note(std::string_view text) {
  if (verbose) say(fmt::format("{}\n", text));
}

void Report::absorb(Report& job) {
  errors_ += job.errors_;
  warnings_ += job.warnings_;
  // Zeroed so that absorbing the same job again adds nothing twice.
  job.errors_ = job.warnings_ = 0;
  if (!job.held_.empty()) say(std::move(job.held_));
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  job.held_.clear();
}

}  // namespace plim_cli
