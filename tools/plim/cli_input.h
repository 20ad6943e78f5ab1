// Inputs: a named file or standard input, opened without blocking, so that
// a FIFO or device is known by its type before anything is read from it.
// Only regular files are read by name; links are followed only where the
// job allows it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cli_report.h"

namespace plim_cli {

struct Input {
  int fd = -1;
  std::string name;  // as shown in messages: the path, or "stdin"
  bool is_stdin = false;
  bool follows_links = true;  // opened through a link, if path is one
  struct stat status {};      // of the file read, when it was opened: a link's target

  Input() = default;
  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  ~Input();
};

// What a job accepts besides a plain file.  A job that replaces its input
// takes neither without -f: compressing through a symbolic link would
// delete the link and leave a file of another owner's data, and removing
// one name of several hard links keeps the data under the others.
struct InputRules {
  bool follow_links = true;
  bool several_links = true;
};

// Opens path ("-" is standard input).  None, already reported, when it
// cannot be opened (an error) or is skipped (a warning): a directory, a
// special file, or a link the rules refuse.
std::optional<Input> openInput(const std::string& path, const InputRules& rules, Report& report);

// Before a job removes its input, read to the end in bytes_read bytes: why
// the file under that name can no longer be taken for what was read (it
// changed while it was read or since, or the name now leads to another
// file, or none); nothing when it is still the same.
std::optional<std::string> changedSinceRead(const Input& input, std::uint64_t bytes_read);

}  // namespace plim_cli
