// Output that never destroys data.  A new file is written where no one
// sees it, beside its target, and put in place under the target's name
// only once it is complete, has its owner, mode and times, and is on disk.
// Until then the target (if any) is untouched; without overwrite an
// existing target is never replaced, by a check that no other process can
// slip between; a failed or abandoned output leaves nothing behind, also
// when a signal ends the command.
//
// Where the file system has unnamed files (O_TMPFILE) the output has no
// name at all until it is linked in; elsewhere it has a short hidden name,
// which fits in the directory whenever the target's own name does.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace plim_cli {

class SafeOutput {
 public:
  // Creates the hidden file for target.  Refuses (with the reason in
  // error) when target exists and overwrite is false.
  static std::optional<SafeOutput> create(const std::string& target, bool overwrite,
                                          std::string& error);

  SafeOutput(SafeOutput&& other) noexcept;
  SafeOutput& operator=(SafeOutput&&) = delete;
  SafeOutput(const SafeOutput&) = delete;
  ~SafeOutput();

  int fd() const { return fd_; }

  // Gives the file the owner, group, permission bits and times of source
  // (when given), flushes it to disk, puts it in place and flushes the
  // directory.  Set-user-ID, set-group-ID and sticky bits are kept only
  // when the owner and the group could both be given too.
  bool commit(const struct stat* source, std::string& error);

 private:
  SafeOutput(std::string target, std::string temporary, int fd, bool overwrite);
  bool placeUnnamed(std::string& error);
  bool placeNamed(std::string& error);

  std::string target_;
  std::string temporary_;  // the hidden name; empty for an unnamed file
  int fd_;
  bool overwrite_;
};

}  // namespace plim_cli
