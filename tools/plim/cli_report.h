// Messages on standard error and the exit status they add up to, in the
// convention of gzip: 0 success, 1 an error, 2 a warning (and no error).
#pragma once

#include <string_view>

namespace plim_cli {

class Report {
 public:
  bool quiet = false;
  bool verbose = false;

  // "plim: NAME: TEXT"; makes the exit status 1.
  void error(std::string_view name, std::string_view text);
  // The same, unless quiet; makes the exit status 2 unless there was an error.
  void warning(std::string_view name, std::string_view text);
  // A line for --verbose.
  void note(std::string_view text) const;

  int exitStatus() const { return errors_ ? 1 : warnings_ ? 2 : 0; }

 private:
  int errors_ = 0;
  int warnings_ = 0;
};

}  // namespace plim_cli
