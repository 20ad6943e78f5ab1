// An allocation failure at any point of gzopen returns null with nothing
// leaked.  The file layer uses the C allocator directly (and stdio and the
// engines' default hooks use it too), so this program replaces malloc and
// its relatives with versions that can fail the k-th request and count what
// is handed out and given back.  Not built under the sanitizers, which
// replace the allocator themselves.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "gzfile_test_support.h"
#include "plim.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

bool armed = false;
int countdown = 0;  // the request that fails, counted down while armed
long handed_out = 0;
long given_back = 0;

bool failNow() {
  return armed && --countdown == 0;
}

}  // namespace

extern "C" void* malloc(std::size_t n) {
  if (failNow()) return nullptr;
  void* p = __libc_malloc(n);
  if (armed && p != nullptr) ++handed_out;
  return p;
}

extern "C" void* calloc(std::size_t n, std::size_t size) {
  if (failNow()) return nullptr;
  void* p = __libc_calloc(n, size);
  if (armed && p != nullptr) ++handed_out;
  return p;
}

extern "C" void* realloc(void* old, std::size_t n) {
  if (failNow()) return nullptr;
  void* p = __libc_realloc(old, n);
  if (armed && old == nullptr && p != nullptr) ++handed_out;
  return p;
}

extern "C" void free(void* p) {
  if (armed && p != nullptr) ++given_back;
  __libc_free(p);
}

namespace {

CompressedFile* openFailingAt(int k, const std::string& path, const char* mode) {
  handed_out = given_back = 0;
  countdown = k;
  armed = true;
  CompressedFile* f = gzopen(path.c_str(), mode);
  armed = false;
  return f;
}

TEST(GzOpenAllocation, EveryFailurePointReleasesEverything) {
  plim_test::TempDir dir;
  const std::string path = dir.file("a.gz").string();
  plim_test::writeFile(path, plim_test::gzipMember(plim_test::Bytes(1000, 'q')));
  for (const char* mode : {"rb", "wb"}) {
    int k = 1;
    for (;; ++k) {
      CompressedFile* f = openFailingAt(k, path, mode);
      if (f != nullptr) {
        EXPECT_EQ(gzclose(f), STATUS_OK);
        break;
      }
      EXPECT_EQ(handed_out, given_back) << mode << ": leak when request " << k << " fails";
      ASSERT_LT(k, 1000);
    }
    EXPECT_GT(k, 3) << mode << ": the open should need several blocks";
  }
}

}  // namespace
