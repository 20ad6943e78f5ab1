/*
 * Copies bytes into an anonymous in-memory file whose descriptor the caller must close.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

namespace plim_fuzz {

int memoryFile(const Bytes& bytes) {
  const int fd = memfd_create("plim-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    at += static_cast<std::size_t>(n);
  }
  // The writes leave the offset at the end, where a read would return nothing.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace plim_fuzz
