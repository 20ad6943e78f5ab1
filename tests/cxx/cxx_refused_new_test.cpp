// The standard allocator refusing a request while the C++ layer builds
// something it allocates with new (the index recorder of a decoding that
// records, a worker pool): every refusal is memory_error, and a call that
// succeeds does all it was asked, never part of it.  The replaced operator
// new refuses its k-th request once armed; everything else passes through
// to malloc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "cxx_test_bytes.h"
#include "plim_index.hpp"

namespace {

#if defined(_WIN32)
constexpr bool kNewReachesTheLibrary = false;
#else
constexpr bool kNewReachesTheLibrary = true;
#endif

// Armed: requests are counted and the refuse_at-th (1-based) throws.
thread_local bool armed = false;
thread_local int requests = 0;
thread_local int refuse_at = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (armed && ++requests == refuse_at) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// Out of line, so that the compiler, seeing new's memory reach free(),
// does not take the pair for a mismatch.
namespace {
[[gnu::noinline]] void releaseBlock(void* p) noexcept {
  std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept {
  releaseBlock(p);
}
void operator delete(void* p, std::size_t) noexcept {
  releaseBlock(p);
}

namespace {

using namespace plim_test;

struct Armed {
  explicit Armed(int k) {
    requests = 0;
    refuse_at = k;
    armed = true;
  }
  ~Armed() { armed = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// A decompressor that records: building it fails whole, with
// memory_error, or it records every point (the name buffer of gzip once
// overwrote the recorder's failure, leaving an engine that recorded
// nothing).
TEST(RefusedNew, DecompressorThatRecordsAtEveryRequest) {
  const Bytes data = corpusSample(200000);
  const ByteVector file = plim::compress(data);
  plim::gzip_index expected(32768);
  plim::decompress(file, {.record = &expected});
  ASSERT_TRUE(expected.complete());
  for (const plim::format f : {plim::format::gzip, plim::format::automatic}) {
    SCOPED_TRACE(formatName(f));
    for (int k = 1;; ++k) {
      plim::gzip_index index(32768);
      auto made = [&] {
        Armed refusing(k);
        return plim::decompressor::make({.format = f, .record = &index}, std::nothrow);
      }();
      if (!made) {
        EXPECT_EQ(made.error(), plim::errc::memory_error) << k;
        continue;
      }
      ByteVector out(data.size() + 1);
      const plim::step_result r = made->step(file, out);
      EXPECT_TRUE(r.ended) << k;
      EXPECT_TRUE(index.complete()) << k;
      EXPECT_TRUE(index == expected) << k;
      break;
    }
  }
  // An index that was moved from is refused, for gzip as for the rest.
  plim::gzip_index moved(32768);
  plim::gzip_index taker(std::move(moved));
  for (const plim::format f : {plim::format::gzip, plim::format::automatic}) {
    EXPECT_EQ(plim::decompressor::make({.format = f, .record = &moved}, std::nothrow).error(),
              plim::errc::stream_error)
        << formatName(f);
  }
}

// A worker pool whose table or one of whose threads cannot be had (a
// thread's state comes from new): memory_error, the threads started so far
// joined, or a pool of every thread asked for that works.
TEST(RefusedNew, WorkerPoolAtEveryRequest) {
  const std::string text(600000, 'p');
  for (int k = 1;; ++k) {
    std::optional<plim::worker_pool> pool;
    try {
      Armed refusing(k);
      pool.emplace(3);
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
      continue;
    }
    // The first request was refused, and more.  A DLL keeps the run
    // time's own operator new, so on Windows the refusals never reach the
    // library and the first try succeeds.
    if (!kNewReachesTheLibrary) {
      EXPECT_EQ(k, 1);
    } else {
      EXPECT_GT(k, 1);
    }
    EXPECT_EQ(pool->size(), 3u) << k;
    EXPECT_TRUE(plim::compress(text, {.threads = 0, .pool = &*pool}) == plim::compress(text)) << k;
    break;
  }
}

}  // namespace
