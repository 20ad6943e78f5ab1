#include "cli_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli_signals.h"

namespace plim_cli {

namespace {

const char* const EXISTS = "already exists; not overwritten (use -f to overwrite)";

// The directory part of a path, with its slash ("" for the current one).
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string openableDirectory(const std::string& path) {
  const std::string dir = directoryOf(path);
  return dir.empty() ? "." : dir;
}

// A hidden name in dir: short, so that it fits wherever the target does.
std::string shortName(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                            static_cast<unsigned long long>(getpid()) << 20 ^ ++counter;
  std::string name = dir + ".plim";
  for (int i = 0; i < 6; ++i) {
    name += digits[seed % 62];
    seed /= 62;
  }
  return name;
}

// Why a file could not be made in the target's directory.  A file system
// that has the directory but takes no new files (such as /proc) answers
// "no such file", which would send the user looking for the wrong thing.
std::string createFailure(const std::string& target, int saved) {
  std::string dir = openableDirectory(target);
  struct stat st;
  if (saved == ENOENT && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return "cannot create: " + dir + " does not accept new files";
  }
  return std::string("cannot create: ") + std::strerror(saved);
}

// Links an unnamed file under name; 0, or the errno of the failure.
int linkUnnamed(int fd, const std::string& name) {
  // Directly needs a privilege; through /proc anyone may.
  if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Owner and group first, as changing them clears the set-ID bits; then the
// mode, with those bits only where the owner and group are the source's:
// a set-user-ID file must never come back owned by someone else.  Each
// step is best effort, as for cp -p: a file system without owners, modes
// or times still gets the data.
void restoreAttributes(int fd, const struct stat& source) {
  mode_t mode = source.st_mode & 07777;
  if (fchown(fd, source.st_uid, source.st_gid) != 0) {
    (void)fchown(fd, static_cast<uid_t>(-1), source.st_gid);
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_uid != source.st_uid || now.st_gid != source.st_gid) {
      mode &= 0777;
    }
  }
  (void)fchmod(fd, mode);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  (void)futimens(fd, times);
}

// Whether unnamed files can be linked in without privilege, through
// /proc: the same for the whole run.
bool procLinks() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}

// The rename and the directory entry reach the disk before the caller
// removes the input: 0, or the errno of the failure.
int syncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;  // nothing to sync through; the file itself is on disk
  const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == EBADF;
  const int failure = synced ? 0 : errno;
  close(fd);
  return failure;
}

}  // namespace

std::optional<SafeOutput> SafeOutput::create(const std::string& target, bool overwrite,
                                             std::string& error) {
  // Early, before any work: the name is taken, or can never be made.  The
  // final word is the placing, which never replaces without overwrite.
  struct stat existing;
  if (lstat(target.c_str(), &existing) == 0) {
    if (!overwrite) {
      error = EXISTS;
      return std::nullopt;
    }
  } else if (errno != ENOENT) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // An unnamed file needs /proc to be linked in later without privilege.
  if (procLinks()) {
    const int fd = open(openableDirectory(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return SafeOutput(target, "", -1, fd, overwrite);
  }
  std::string temporary = directoryOf(target) + ".plimXXXXXX";
  int fd;
  int remembered = -1;
  {
    TemporariesHeld held;
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0) remembered = rememberTemporary(temporary.c_str());
  }
  if (fd < 0) {
    error = createFailure(target, errno);
    return std::nullopt;
  }
  return SafeOutput(target, std::move(temporary), remembered, fd, overwrite);
}

SafeOutput::SafeOutput(std::string target, std::string temporary, int remembered, int fd,
                       bool overwrite)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      remembered_(remembered),
      fd_(fd),
      overwrite_(overwrite) {}

SafeOutput::SafeOutput(SafeOutput&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      remembered_(other.remembered_),
      fd_(other.fd_),
      overwrite_(other.overwrite_) {
  other.fd_ = -1;
  other.temporary_.clear();
  other.remembered_ = -1;
}

SafeOutput::~SafeOutput() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) {
    TemporariesHeld held;
    unlink(temporary_.c_str());
    forgetTemporary(remembered_);
  }
}

bool SafeOutput::placeUnnamed(std::string& error) {
  int failed = linkUnnamed(fd_, target_);
  if (failed == EEXIST && overwrite_) {
    // Under a short name first, then renamed over the old file in one step.
    std::string hidden;
    int remembered = -1;
    for (int attempt = 0; attempt < 100 && failed == EEXIST; ++attempt) {
      hidden = shortName(directoryOf(target_));
      TemporariesHeld held;
      failed = linkUnnamed(fd_, hidden);
      if (failed == 0) remembered = rememberTemporary(hidden.c_str());
    }
    if (failed == 0) {
      TemporariesHeld held;
      if (std::rename(hidden.c_str(), target_.c_str()) != 0) {
        failed = errno;
        unlink(hidden.c_str());
      }
      forgetTemporary(remembered);
    }
  }
  if (failed == 0) return true;
  error = failed == EEXIST ? EXISTS : std::strerror(failed);
  return false;
}

bool SafeOutput::placeNamed(std::string& error) {
  TemporariesHeld held;
  int failed = 0;
  if (overwrite_) {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) failed = errno;
  } else if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
             0) {
    failed = errno;
    if (failed == EINVAL || failed == ENOSYS || failed == EOPNOTSUPP) {
      // A file system without the no-replace rename: a hard link refuses
      // an existing name just as well; without hard links only a check
      // remains.
      struct stat existing;
      if (link(temporary_.c_str(), target_.c_str()) == 0) {
        failed = 0;
        unlink(temporary_.c_str());
      } else if (errno == EEXIST || lstat(target_.c_str(), &existing) == 0) {
        failed = EEXIST;
      } else {
        failed = std::rename(temporary_.c_str(), target_.c_str()) == 0 ? 0 : errno;
      }
    }
  }
  if (failed != 0) {
    error = failed == EEXIST ? EXISTS : std::strerror(failed);
    return false;
  }
  temporary_.clear();
  forgetTemporary(remembered_);
  remembered_ = -1;
  return true;
}

bool SafeOutput::settle(const struct stat* source, bool durable, std::string& error) {
  if (source != nullptr) restoreAttributes(fd_, *source);
  if (durable && fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool SafeOutput::place(std::string& error) {
  if (!(temporary_.empty() ? placeUnnamed(error) : placeNamed(error))) return false;
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool SafeOutput::commit(const struct stat* source, bool durable, std::string& error) {
  if (!settle(source, durable, error) || !place(error)) return false;
  const int failure = durable ? syncDirectory(openableDirectory(target_)) : 0;
  if (failure != 0) error = std::strerror(failure);
  return failure == 0;
}

bool syncDirectoryOf(const std::string& target, std::string& error) {
  const int failure = syncDirectory(openableDirectory(target));
  if (failure != 0) error = std::strerror(failure);
  return failure == 0;
}

}  // namespace plim_cli
