// Messages on standard error and the exit status they add up to, in the
// convention of gzip: 0 success, 1 an error, 2 a warning (and no error).
//
// A message that cannot be written (standard error closed, full or gone)
// is dropped: it never stops the work nor changes the exit status.  A
// job's report holds its messages back, so that jobs running at once
// still speak in the order of the command line; absorb() writes them.
#pragma once

#include <string>
#include <string_view>

namespace plim_cli {

class Report {
 public:
  bool quiet = false;
  bool verbose = false;

  // A report that holds its messages, with this one's settings.
  Report held() const;

  // "plim: NAME: TEXT"; makes the exit status 1.
  void error(std::string_view name, std::string_view text);
  // The same, unless quiet; makes the exit status 2 unless there was an error.
  void warning(std::string_view name, std::string_view text);
  // A line for --verbose.
  void note(std::string_view text);

  // Writes what a held report holds and takes on its errors and warnings.
  void absorb(Report& job);

  bool failed() const { return errors_ != 0; }
  int exitStatus() const { return errors_ ? 1 : warnings_ ? 2 : 0; }

 private:
  void say(std::string text);

  int errors_ = 0;
  int warnings_ = 0;
  bool holding_ = false;
  std::string held_;
};

// Writes text to standard error as far as it can, through short writes
// and signals; a failure is ignored.
void writeToStandardError(std::string_view text);

}  // namespace plim_cli
