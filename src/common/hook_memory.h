// Memory for the C++ side's own records and buffers, from the same hooks as
// the engines' memory, so that a caller's hooks see every block the
// objects of the interface hold (the C allocator when the hooks are null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "frame/frame.h"
#include "plim.hpp"

namespace plim {

// Both hooks or neither: one without the other could not give back what it
// took.
inline bool hooksValid(const hooks& h) noexcept {
  return (h.allocate == nullptr) == (h.release == nullptr);
}

inline void* hookAllocate(const hooks& h, std::size_t size) noexcept {
  if (size > UINT32_MAX) return nullptr;
  const auto n = static_cast<std::uint32_t>(size);
  return h.allocate != nullptr ? h.allocate(h.context, 1, n) : defaultAlloc(nullptr, 1, n);
}

inline void hookRelease(const hooks& h, void* address) noexcept {
  if (address == nullptr) return;
  if (h.release != nullptr) {
    h.release(h.context, address);
  } else {
    defaultFree(nullptr, address);
  }
}

// A T built in a block from the hooks; null when the hooks have none.
template <class T, class... Args>
T* hookNew(const hooks& h, Args&&... args) noexcept {
  static_assert(std::is_nothrow_constructible_v<T, Args...>);
  void* memory = hookAllocate(h, sizeof(T));
  return memory != nullptr ? ::new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void hookDelete(const hooks& h, T* object) noexcept {
  if (object == nullptr) return;
  object->~T();
  hookRelease(h, object);
}

}  // namespace plim
