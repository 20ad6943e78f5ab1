// Memory between two inaccessible pages, for tests that must show a
// function reads and writes nothing outside the buffers it is given: bytes
// placed right after the first page or right before the last fault on any
// access past their ends.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace plim_test {

class GuardedPages {
 public:
  // At least room accessible bytes (a whole number of pages) between the
  // guards; ok() is false when the mapping failed.
  explicit GuardedPages(std::size_t room) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    room_ = (room + page_ - 1) / page_ * page_;
    if (room_ == 0) room_ = page_;
    void* m = mmap(nullptr, room_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(m);
    if (mprotect(base_, page_, PROT_NONE) != 0 ||
        mprotect(base_ + page_ + room_, page_, PROT_NONE) != 0) {
      munmap(base_, room_ + 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedPages() {
    if (base_ != nullptr) munmap(base_, room_ + 2 * page_);
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const { return base_ != nullptr; }
  // Just after the leading guard, and just before the trailing one.
  unsigned char* first() const { return base_ + page_; }
  unsigned char* end() const { return base_ + page_ + room_; }

 private:
  std::size_t page_ = 0, room_ = 0;
  unsigned char* base_ = nullptr;
};

}  // namespace plim_test
