// Output that never destroys data: a new file is written under a temporary
// name beside its target and renamed into place only once it is complete,
// closed and on disk; until then the target (if any) is untouched, and a
// failed or abandoned output is removed.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace plim_cli {

class SafeOutput {
 public:
  // Creates the temporary file for target.  Refuses (with the reason in
  // error) when target exists and overwrite is false.
  static std::optional<SafeOutput> create(const std::string& target, bool overwrite,
                                          std::string& error);

  SafeOutput(SafeOutput&& other) noexcept;
  SafeOutput& operator=(SafeOutput&&) = delete;
  SafeOutput(const SafeOutput&) = delete;
  ~SafeOutput();

  int fd() const { return fd_; }

  // Gives the file the permission bits and times of source (when given),
  // flushes it to disk, closes it and renames it onto the target.
  bool commit(const struct stat* source, std::string& error);

 private:
  SafeOutput(std::string target, std::string temporary, int fd);
  std::string target_;
  std::string temporary_;
  int fd_;
};

}  // namespace plim_cli
