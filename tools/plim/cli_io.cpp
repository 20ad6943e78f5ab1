/*
 * Wraps read and write so that an interrupted call is repeated and a short write goes on from the
 * first unwritten byte; a write of 0 counts as failure.
 */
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
