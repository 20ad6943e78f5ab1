// The default memory hooks: the C allocator, zero-filled, as plim.h
// promises.  The engines do not rely on the zeroing (the tests run them
// with hooks that fill every block with garbage), so custom hooks that
// return raw memory give the same results.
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
