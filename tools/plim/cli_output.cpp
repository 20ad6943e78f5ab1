#include "cli_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plim_cli {

std::optional<SafeOutput> SafeOutput::create(const std::string& target, bool overwrite,
                                             std::string& error) {
  struct stat existing;
  if (!overwrite && lstat(target.c_str(), &existing) == 0) {
    error = "already exists; not overwritten (use -f to overwrite)";
    return std::nullopt;
  }
  // Beside the target, so that the rename stays within one file system.
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = dir + "." + base + ".plim-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return SafeOutput(target, std::move(temporary), fd);
}

SafeOutput::SafeOutput(std::string target, std::string temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

SafeOutput::SafeOutput(SafeOutput&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.temporary_.clear();
}

SafeOutput::~SafeOutput() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool SafeOutput::commit(const struct stat* source, std::string& error) {
  if (source != nullptr) {
    // Best effort, as cp -p: a file system without modes or times still
    // gets the data.
    (void)fchmod(fd_, source->st_mode & 07777);
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    (void)futimens(fd_, times);
  }
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    error = std::strerror(errno);
    return false;
  }
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace plim_cli
