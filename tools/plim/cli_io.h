// Reads and whole writes on descriptors, through short counts and signals.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plim_cli {

// One read of up to n bytes, repeated if a signal interrupts it: what a
// pipe has now, without waiting for more.  The count (0 at the end), or -1
// on error.
ssize_t readSome(int fd, unsigned char* buffer, std::size_t n);

// Writes all n bytes; false (with errno) on error.
bool writeFully(int fd, const unsigned char* data, std::size_t n);

}  // namespace plim_cli
