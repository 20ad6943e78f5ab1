// Memory between two inaccessible pages, for tests that must show a
// function reads and writes nothing outside the buffers it is given: bytes
// placed right after the first page or right before the last fault on any
// access past their ends.
#pragma once

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace plim_test {

class GuardedPages {
 public:
  // At least room accessible bytes (a whole number of pages) between the
  // guards; ok() is false when the mapping failed.
  explicit GuardedPages(std::size_t room) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    room_ = (room + page_ - 1) / page_ * page_;
    if (room_ == 0) room_ = page_;
#if defined(_WIN32)
    void* m = VirtualAlloc(nullptr, room_ + 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (m == nullptr) return;
    base_ = static_cast<unsigned char*>(m);
    DWORD was;
    if (!VirtualProtect(base_, page_, PAGE_NOACCESS, &was) ||
        !VirtualProtect(base_ + page_ + room_, page_, PAGE_NOACCESS, &was)) {
      release();
    }
#else
    void* m = mmap(nullptr, room_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(m);
    if (mprotect(base_, page_, PROT_NONE) != 0 ||
        mprotect(base_ + page_ + room_, page_, PROT_NONE) != 0) {
      release();
    }
#endif
  }
  ~GuardedPages() {
    release();
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const {
    return base_ != nullptr;
  }
  // Just after the leading guard, and just before the trailing one.
  unsigned char* first() const {
    return base_ + page_;
  }
  unsigned char* end() const {
    return base_ + page_ + room_;
  }

 private:
  void release() {
    if (base_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, room_ + 2 * page_);
#endif
    base_ = nullptr;
  }

  std::size_t page_ = 0, room_ = 0;
  unsigned char* base_ = nullptr;
};

}  // namespace plim_test
