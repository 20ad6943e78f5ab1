// An allocation failure at any point of a gzip file's life, from the open
// through gzread, gzwrite, gzflush and gzclose to gzerror, leaks nothing,
// crashes nothing and never reads as success: an open returns null, a read
// returns -1 (never the end of the data), and a close then reports the
// failure; whatever did report success delivered or wrote everything.
// The file layer uses the C allocator directly (and stdio and the engines'
// default hooks use it too), so this program replaces malloc and its
// relatives with versions that can fail the k-th request and count what is
// handed out and given back.  Not built under the sanitizers, which replace
// the allocator themselves.
#include <gtest/gtest.h>

#include <algorithm>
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

bool armed = false;     // requests are counted down to the failing one
bool counting = false;  // blocks are counted out and back
int countdown = 0;      // the request that fails, counted down while armed
bool fired = false;     // the failure happened
long handed_out = 0;
long given_back = 0;

bool failNow() {
  if (!armed || --countdown != 0) return false;
  fired = true;
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t n) {
  if (failNow()) return nullptr;
  void* p = __libc_malloc(n);
  if (counting && p != nullptr) ++handed_out;
  return p;
}

extern "C" void* calloc(std::size_t n, std::size_t size) {
  if (failNow()) return nullptr;
  void* p = __libc_calloc(n, size);
  if (counting && p != nullptr) ++handed_out;
  return p;
}

extern "C" void* realloc(void* old, std::size_t n) {
  if (failNow()) return nullptr;
  void* p = __libc_realloc(old, n);
  if (counting && old == nullptr && p != nullptr) ++handed_out;
  return p;
}

extern "C" void free(void* p) {
  if (counting && p != nullptr) ++given_back;
  __libc_free(p);
}

namespace {

CompressedFile* openFailingAt(int k, const std::string& path, const char* mode) {
  handed_out = given_back = 0;
  countdown = k;
  armed = counting = true;
  CompressedFile* f = gzopen(path.c_str(), mode);
  armed = counting = false;
  return f;
}

// Counts the blocks the library takes and gives back inside the calls
// made through lib(), and fails the k-th request made inside the phase the
// test arms.  The test's own blocks, made between the calls, are not
// counted.
struct FailingRun {
  explicit FailingRun(int k) {
    handed_out = given_back = 0;
    countdown = k;
    fired = false;
  }
  ~FailingRun() { armed = counting = false; }
  static void arm() { armed = true; }
  static void disarm() { armed = false; }
  bool leaked() const { return handed_out != given_back; }
};

template <typename Call>
auto lib(Call call) {
  counting = true;
  const auto result = call();
  counting = false;
  return result;
}

using plim_test::Bytes;

Bytes sample(std::size_t n, std::uint64_t seed) {
  plim_test::Random rng(seed);
  Bytes data(n);
  for (auto& b : data) b = static_cast<unsigned char>("alloc fail "[rng.between(0, 10)]);
  return data;
}

// gzReadAll without allocating while the failure is armed: the buffers
// are made beforehand, large enough for everything.
Bytes readAllArmed(CompressedFile* f, std::uint32_t chunk, std::size_t total, int* last) {
  Bytes out;
  out.reserve(total + chunk);
  Bytes buffer(chunk);
  FailingRun::arm();
  int n;
  while ((n = lib([&] { return gzread(f, buffer.data(), chunk); })) > 0 && out.size() <= total) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  FailingRun::disarm();
  *last = n;
  return out;
}

bool isPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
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

// Two members, each with dynamic and fixed blocks (blocks of their own
// decoder memory), read at several sizes with the k-th request inside
// gzread failing.  The first request fails the very first read: -1 with
// "insufficient memory" at once, not an empty file.
TEST(GzFileAllocation, ReadFailuresAreErrorsAndLeakNothing) {
  plim_test::TempDir dir;
  const std::string path = dir.file("two.gz").string();
  const Bytes a = sample(30000, 1), b = sample(40, 2);
  Bytes file = plim_test::gzipMember(a);
  const Bytes second = plim_test::gzipMember(b, {}), tiny = plim_test::gzipMember(Bytes{'x'});
  file.insert(file.end(), second.begin(), second.end());
  file.insert(file.end(), tiny.begin(), tiny.end());
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.push_back('x');
  plim_test::writeFile(path, file);

  for (const std::uint32_t chunk : {1u, 4096u, 1u << 20}) {
    int failures = 0;
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 10000);
      FailingRun run(k);
      CompressedFile* f = lib([&] { return gzopen(path.c_str(), "rb"); });
      ASSERT_NE(f, nullptr);
      int last = 99;
      const Bytes got = readAllArmed(f, chunk, expected.size(), &last);
      int status = 0;
      const std::string text = lib([&] { return gzerror(f, &status); });
      const int closed = lib([&] { return gzclose(f); });
      EXPECT_FALSE(run.leaked()) << "reads of " << chunk << ", request " << k << " failing";
      if (last == 0) {
        EXPECT_EQ(got, expected) << "an end after request " << k << " failed";
        EXPECT_EQ(closed, STATUS_OK);
      } else {
        EXPECT_EQ(last, -1);
        EXPECT_TRUE(isPrefix(got, expected)) << "request " << k;
        EXPECT_EQ(status, STATUS_MEMORY_ERROR) << "request " << k;
        EXPECT_EQ(text, path + ": insufficient memory");
        EXPECT_EQ(closed, STATUS_MEMORY_ERROR);
        if (k == 1) {
          EXPECT_TRUE(got.empty());
        }
      }
      if (!fired) break;
      ++failures;
    }
    EXPECT_GE(failures, 3) << "reads of " << chunk << ": the blocks should need memory";
  }
}

// Writing, flushing and closing with the k-th request in each of them
// failing: whatever reported success left a file that reads back whole.
TEST(GzFileAllocation, WriteFlushAndCloseFailuresNeverReadAsSuccess) {
  plim_test::TempDir dir;
  const std::string path = dir.file("w.gz").string();
  const Bytes data = sample(50000, 3);
  enum Phase { WRITE, FLUSH, CLOSE };
  for (const Phase phase : {WRITE, FLUSH, CLOSE}) {
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 10000);
      bool ok = true;
      {
        FailingRun run(k);
        CompressedFile* f = lib([&] { return gzopen(path.c_str(), "wb"); });
        ASSERT_NE(f, nullptr);
        if (phase == WRITE) FailingRun::arm();
        for (std::size_t at = 0; at < data.size(); at += 7000) {
          const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(7000, data.size() - at));
          ok = lib([&] { return gzwrite(f, data.data() + at, n); }) == static_cast<int>(n) && ok;
        }
        FailingRun::disarm();
        if (phase == FLUSH) FailingRun::arm();
        ok = lib([&] { return gzflush(f, FLUSH_SYNC); }) == STATUS_OK && ok;
        ok = lib([&] { return gzflush(f, FLUSH_FULL); }) == STATUS_OK && ok;
        FailingRun::disarm();
        if (phase == CLOSE) FailingRun::arm();
        ok = lib([&] { return gzclose(f); }) == STATUS_OK && ok;
        FailingRun::disarm();
        EXPECT_FALSE(run.leaked()) << "phase " << phase << ", request " << k << " failing";
      }
      if (ok) {
        CompressedFile* r = gzopen(path.c_str(), "rb");
        ASSERT_NE(r, nullptr);
        int last = 99;
        EXPECT_EQ(plim_test::gzReadAll(r, 1u << 20, &last), data)
            << "phase " << phase << ": success after request " << k << " failed";
        EXPECT_EQ(last, 0);
        EXPECT_EQ(gzclose(r), STATUS_OK);
      }
      if (!fired) break;
    }
  }
}

// Without memory for the composed text gzerror still names the failure.
TEST(GzFileAllocation, ErrorTextWithoutMemory) {
  plim_test::TempDir dir;
  const std::string path = dir.file("bad.gz").string();
  plim_test::writeFile(path, {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0});
  FailingRun run(1);
  CompressedFile* f = lib([&] { return gzopen(path.c_str(), "rb"); });
  ASSERT_NE(f, nullptr);
  unsigned char byte;
  EXPECT_EQ(lib([&] { return gzread(f, &byte, 1); }), -1);
  int status = 0;
  FailingRun::arm();
  const char* bare = lib([&] { return gzerror(f, &status); });
  FailingRun::disarm();
  EXPECT_STREQ(bare, "invalid block type");
  EXPECT_TRUE(fired);
  EXPECT_EQ(status, STATUS_DATA_ERROR);
  const char* composed = lib([&] { return gzerror(f, &status); });
  EXPECT_EQ(std::string(composed), path + ": invalid block type");
  EXPECT_EQ(lib([&] { return gzclose(f); }), STATUS_DATA_ERROR);
  EXPECT_FALSE(run.leaked());
}

}  // namespace
