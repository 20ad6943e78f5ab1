#include "cli_io.h"

#include <unistd.h>

#include <cerrno>

namespace plim_cli {

ssize_t readSome(int fd, unsigned char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t r = read(fd, buffer, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t readFully(int fd, unsigned char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = readSome(fd, buffer + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool writeFully(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace plim_cli
