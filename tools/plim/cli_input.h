// Inputs: a named file or standard input, opened without blocking, so that
// a FIFO or device is known by its type before anything is read from it.
// Only regular files are read by name; links are followed only where the
// job allows it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "cli_report.h"

namespace plim_cli {

struct Input {
  int fd = -1;
  std::string name;  // as shown in messages: the path, or "stdin"
  bool is_stdin = false;
  struct stat status {};  // of the file read: a link's target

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

}  // namespace plim_cli
