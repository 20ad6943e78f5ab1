// The default memory hooks: the C allocator, zero-filled.  Zeroing costs
// little at init and means no engine ever reads an uninitialised byte, even
// where it looks past the data it wrote.
#include <cstdlib>

#include "frame/frame.h"

namespace plim {

void* defaultAlloc(void*, std::uint32_t items, std::uint32_t size) noexcept {
  return std::calloc(items, size);
}

void defaultFree(void*, void* address) noexcept {
  std::free(address);
}

}  // namespace plim
