/*
 * Opens a job's input and later tells whether that file may still be removed. openInput() opens
 * first and judges the type and link count from the descriptor, so the checks apply to the very
 * file that will be read. The status taken there is the baseline that changedSinceRead() compares
 * with after reading, so the descriptor must stay open until then. Standard input skips the type
 * and link checks.
 */
#include "cli_input.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plim_cli {

Input::Input(Input&& other) noexcept
    : fd(other.fd), name(std::move(other.name)), is_stdin(other.is_stdin), status(other.status) {
  // The descriptor has one owner; otherwise the moved-from destructor would close it under the new
  // one.
  other.fd = -1;
}

Input::~Input() {
  if (fd >= 0 && !is_stdin) close(fd);
}

std::optional<Input> openInput(const std::string& path, const InputRules& rules, Report& report) {
  Input input;
  if (path == "-") {
    input.fd = STDIN_FILENO;
    input.name = "stdin";
    input.is_stdin = true;
    if (fstat(input.fd, &input.status) != 0) {
      report.error(input.name, std::strerror(errno));
      return std::nullopt;
    }
    return input;
  }
  input.name = path;
  input.follows_links = rules.follow_links;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  input.fd = open(path.c_str(), rules.follow_links ? flags : flags | O_NOFOLLOW);
  if (input.fd < 0) {
    // The lstat() and stat() calls below may overwrite errno.
    const int saved = errno;
    struct stat link;
    if (saved == ELOOP && !rules.follow_links && lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      report.warning(path, "is a symbolic link -- ignored (use -f to follow it)");
    } else if (stat(path.c_str(), &link) == 0 && !S_ISREG(link.st_mode) && !S_ISDIR(link.st_mode)) {
      // A socket cannot be opened at all; it is skipped like the special
      // files that can.
      report.warning(path, "is not a regular file -- ignored");
    } else {
      report.error(path, std::strerror(saved));
    }
    return std::nullopt;
  }
  if (fstat(input.fd, &input.status) != 0) {
    report.error(path, std::strerror(errno));
    return std::nullopt;
  }
  const mode_t mode = input.status.st_mode;
  if (S_ISDIR(mode)) {
    report.warning(path, "is a directory -- ignored");
    return std::nullopt;
  }
  if (!S_ISREG(mode)) {
    report.warning(path, "is not a regular file -- ignored");
    return std::nullopt;
  }
  const auto links = static_cast<unsigned long>(input.status.st_nlink);
  if (!rules.several_links && links > 1) {
    report.warning(path, fmt::format("has {} other link{} -- unchanged (use -f to force)",
                                     links - 1, links > 2 ? "s" : ""));
    return std::nullopt;
  }
  // Reads of a regular file block as they always do.
  const int status_flags = fcntl(input.fd, F_GETFL);
  // O_NONBLOCK was needed only for the open.
  if (status_flags >= 0) fcntl(input.fd, F_SETFL, status_flags & ~O_NONBLOCK);
  return input;
}

std::optional<std::string> changedSinceRead(const Input& input, std::uint64_t bytes_read) {
  struct stat now;
  // Both sizes must match the count: a file of 100 bytes that grew to 120 while being read gives
  // 120 now and 120 read, but 100 at opening, so it counts as changed.
  if (fstat(input.fd, &now) != 0 || static_cast<std::uint64_t>(now.st_size) != bytes_read ||
      static_cast<std::uint64_t>(input.status.st_size) != bytes_read ||
      now.st_mtim.tv_sec != input.status.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != input.status.st_mtim.tv_nsec) {
    return "file changed as we read it -- not removed";
  }
  struct stat named;
  const int found =
      input.follows_links ? stat(input.name.c_str(), &named) : lstat(input.name.c_str(), &named);
  // The descriptor stays with the file that was opened even after a rename over its name, so
  // device and inode show whether the name still leads there.
  if (found != 0 || named.st_dev != now.st_dev || named.st_ino != now.st_ino) {
    return "was replaced while it was read -- left alone";
  }
  return std::nullopt;
}

}  // namespace plim_cli
