#include "cli_input.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_io.h"

namespace plim_cli {

Input::Input(Input&& other) noexcept
    : fd(other.fd), name(std::move(other.name)), is_stdin(other.is_stdin), status(other.status) {
  other.fd = -1;
}

Input::~Input() {
  if (fd >= 0 && !is_stdin) close(fd);
}

std::optional<Input> openInput(const std::string& path, std::string& error) {
  Input input;
  if (path == "-") {
    input.fd = STDIN_FILENO;
    input.name = "stdin";
    input.is_stdin = true;
  } else {
    input.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    input.name = path;
    if (input.fd < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
  }
  if (fstat(input.fd, &input.status) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return input;
}

namespace {

// Copies the peeked bytes, then the rest of the input, into the pipe.  When
// the reader stops early the writes fail with EPIPE; the signal that comes
// with it is blocked in this thread only.
void feed(int from, int to, unsigned char first, unsigned char second) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const unsigned char peeked[2] = {first, second};
  if (writeFully(to, peeked, 2)) {
    unsigned char buffer[1 << 16];
    for (;;) {
      const ssize_t n = readSome(from, buffer, sizeof buffer);
      if (n <= 0 || !writeFully(to, buffer, static_cast<std::size_t>(n))) break;
    }
  }
  close(to);
}

}  // namespace

bool GzipReader::open(const Input& input, std::string& error) {
  unsigned char magic[2];
  // Only a seekable input can go back to where the magic began.
  const off_t start = lseek(input.fd, 0, SEEK_CUR);
  const bool seekable = start >= 0;
  const ssize_t got = readFully(input.fd, magic, 2);
  if (got < 0) {
    error = std::strerror(errno);
    return false;
  }
  if (got == 0) {
    error = "unexpected end of file";
    return false;
  }
  if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    error = "not in gzip format";
    return false;
  }
  int fd;
  if (seekable) {
    if (lseek(input.fd, start, SEEK_SET) < 0) {
      error = std::strerror(errno);
      return false;
    }
    fd = dup(input.fd);
  } else {
    int ends[2];
    if (pipe(ends) != 0) {
      error = std::strerror(errno);
      return false;
    }
    feeder_ = std::thread(feed, input.fd, ends[1], magic[0], magic[1]);
    fd = ends[0];
  }
  file_ = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
  if (file_ == nullptr) {
    if (fd >= 0) ::close(fd);
    error = fd >= 0 ? "out of memory" : std::strerror(errno);
    return false;
  }
  return true;
}

std::string GzipReader::failure() const {
  int status = STATUS_OK;
  std::string text = gzerror(file_, &status);
  if (status == STATUS_FILE_ERROR && errno != 0) return std::strerror(errno);
  // The library names the handle "<fd:N>"; the caller names the file.
  const std::size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

int GzipReader::close() {
  int status = STATUS_OK;
  if (file_ != nullptr) status = gzclose(file_);
  file_ = nullptr;
  if (feeder_.joinable()) {
    // After a failure the feeder may be waiting on input that never comes;
    // the process does not wait for it.
    if (status == STATUS_OK) {
      feeder_.join();
    } else {
      feeder_.detach();
    }
  }
  return status;
}

GzipReader::~GzipReader() {
  close();
}

}  // namespace plim_cli
