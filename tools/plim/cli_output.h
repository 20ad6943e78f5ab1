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

  const std::string& target() const { return target_; }

  // Gives the file the owner, group, permission bits and times of source
  // (when given), flushes it to disk, puts it in place and flushes the
  // directory.  Set-user-ID, set-group-ID and sticky bits are kept only
  // when the owner and the group could both be given too.  Without
  // durable, nothing waits for the disk: a crash soon after may lose the
  // file, though the input is already gone.
  bool commit(const struct stat* source, bool durable, std::string& error);

  // The same in steps, for many files at once, whose directory is then
  // flushed once for all (syncDirectoryOf):
  //   settle: the attributes, and the data on disk (when durable);
  //   place: the file under the target's name, and closed.
  bool settle(const struct stat* source, bool durable, std::string& error);
  bool place(std::string& error);

 private:
  SafeOutput(std::string target, std::string temporary, int remembered, int fd, bool overwrite);
  bool placeUnnamed(std::string& error);
  bool placeNamed(std::string& error);

  std::string target_;
  std::string temporary_;  // the hidden name; empty for an unnamed file
  int remembered_;         // its handle for the signal handlers
  int fd_;
  bool overwrite_;
};

// Flushes the directory of target, so that the names put in place there
// reach the disk; false, with the reason in error, when that failed.
bool syncDirectoryOf(const std::string& target, std::string& error);

}  // namespace plim_cli
