// Progress and cancellation (the options' progress and stop): every way
// in (one call into a vector, into the caller's buffer, a stream), on one
// thread and on several, compressing and decompressing.  The figures
// only grow and end at the totals, the bytes are those of unwatched work,
// and a stop asked before the start, from the callback or from another
// thread ends the work with errc::cancelled, no callback after it, no
// thread left running and no memory left out; and watched work meets
// every refused allocation as unwatched work does.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cxx_test_bytes.h"
#include "thread_count.h"

namespace {

using namespace plim_test;

enum class Way { vector, into, stream };

const char* wayName(Way w) {
  return w == Way::vector ? "vector" : w == Way::into ? "into" : "stream";
}

struct Outcome {
  std::error_code error;
  Bytes out;
};

// Large enough that on threads both directions share out their work (the
// compressed form over the 1.25 MiB a decompressing stream reads first).
const Bytes& testData() {
  static const Bytes data = [] {
    Bytes d = corpusSample(600000);
    const Bytes noise = Random(5).bytes(1500000);
    d.insert(d.end(), noise.begin(), noise.end());
    return d;
  }();
  return data;
}

Outcome compressWay(Way way, const Bytes& data, const plim::compress_options& o) {
  Outcome r;
  if (way == Way::vector) {
    auto got = plim::compress(data, o, std::nothrow);
    r.error = got.error();
    if (got) r.out = plainBytes(*got);
  } else if (way == Way::into) {
    ByteVector room(plim::compress_bound(data.size(), o));
    auto got = plim::compress_into(data, room, o, std::nothrow);
    r.error = got.error();
    if (got) r.out = plainBytes(std::span(room).first(*got));
  } else {
    std::ostringstream sink;
    try {
      plim::compress_ostream out(sink, o);
      for (std::size_t at = 0; at < data.size() && out; at += 300000) {
        const std::size_t n = std::min<std::size_t>(300000, data.size() - at);
        out.write(reinterpret_cast<const char*>(data.data() + at), static_cast<std::streamsize>(n));
      }
      try {
        out.close();
      } catch (const plim::error&) {
      }
      r.error = out.error();
    } catch (const plim::error& x) {
      r.error = x.code();  // the stream could not be made
    }
    const std::string s = sink.str();
    r.out.assign(s.begin(), s.end());
  }
  return r;
}

Outcome decompressWay(Way way, const Bytes& packed, std::size_t size,
                      const plim::decompress_options& o) {
  Outcome r;
  if (way == Way::vector) {
    auto got = plim::decompress(packed, o, std::nothrow);
    r.error = got.error();
    if (got) r.out = plainBytes(*got);
  } else if (way == Way::into) {
    ByteVector room(size);
    auto got = plim::decompress_into(packed, room, o, std::nothrow);
    r.error = got.error();
    if (got) r.out = plainBytes(std::span(room).first(*got));
  } else {
    std::istringstream source(std::string(packed.begin(), packed.end()));
    try {
      plim::decompress_istream in(source, o);
      std::vector<char> piece(100000);
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        r.out.insert(r.out.end(), piece.begin(), piece.begin() + in.gcount());
      }
      r.error = in.error();
    } catch (const plim::error& x) {
      r.error = x.code();
    }
  }
  return r;
}

// What the callback saw.
struct Seen {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> figures;
  std::size_t after_stop = 0;  // calls once the stop was asked
};

struct Case {
  Way way;
  unsigned threads;
  bool compressing;
};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const Way w : {Way::vector, Way::into, Way::stream}) {
    for (const unsigned t : {1u, 4u}) {
      for (const bool c : {true, false}) cases.push_back({w, t, c});
    }
  }
  return cases;
}

std::string caseName(const Case& c) {
  return std::string(wayName(c.way)) + (c.compressing ? " compress" : " decompress") + " on " +
         std::to_string(c.threads);
}

// Runs the case with the callback and token given, through audited hooks.
Outcome runCase(const Case& c, const Bytes& data, const Bytes& packed,
                plim::progress_callback progress, plim::stop_signal stop,
                AuditedAllocator& audited) {
  if (c.compressing) {
    plim::compress_options o{.threads = c.threads, .hooks = auditedHooks(audited)};
    o.progress = progress;
    o.stop = stop;
    return compressWay(c.way, data, o);
  }
  plim::decompress_options o{.threads = c.threads, .hooks = auditedHooks(audited)};
  o.progress = progress;
  o.stop = stop;
  return decompressWay(c.way, packed, data.size(), o);
}

TEST(Progress, FiguresGrowAndEndAtTheTotals) {
  const Bytes& data = testData();
  const Bytes packed = plainBytes(plim::compress(data, {.threads = 4}));
  for (const Case& c : allCases()) {
    SCOPED_TRACE(caseName(c));
    Seen seen;
    auto record = [&](std::uint64_t in, std::uint64_t out) { seen.figures.emplace_back(in, out); };
    AuditedAllocator audited;
    const std::stop_source never;
    const Outcome r = runCase(c, data, packed, record, never.get_token(), audited);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.compressing ? packed : data);
    ASSERT_GE(seen.figures.size(), 3u);
    for (std::size_t i = 1; i < seen.figures.size(); ++i) {
      EXPECT_GE(seen.figures[i].first, seen.figures[i - 1].first) << i;
      EXPECT_GE(seen.figures[i].second, seen.figures[i - 1].second) << i;
    }
    const std::uint64_t in = c.compressing ? data.size() : packed.size();
    const std::uint64_t out = c.compressing ? packed.size() : data.size();
    EXPECT_EQ(seen.figures.back(), std::make_pair(in, out));
    // Some figures on the way, not only the end.
    EXPECT_LT(seen.figures[seen.figures.size() / 2].first, in);
    EXPECT_EQ(audited.liveBytes(), 0u);
  }
}

// How far into the input the stop comes: on threads, once they all run;
// on one, soon (the engine's steps are short), which keeps the test quick
// under the sanitizers.
std::uint64_t stopAfter(const Case& c) {
  return c.threads > 1 ? 600000 : 100000;
}

// Where the stop comes from.
enum class From { before, callback, other_thread };

// Every case stopped from one place.
void cancelledFrom(From from) {
  const Bytes& data = testData();
  const Bytes packed = plainBytes(plim::compress(data, {.threads = 4}));
  for (const Case& c : allCases()) {
    SCOPED_TRACE(caseName(c) + " stopped " +
                 (from == From::before     ? "before"
                  : from == From::callback ? "from the callback"
                                           : "from another thread"));
    const std::size_t threads_before = threadCount();
    std::stop_source source;
    if (from == From::before) source.request_stop();
    std::atomic<bool> asked{false};
    std::thread stopper;
    if (from == From::other_thread) {
      stopper = std::thread([&] {
        while (!asked.load()) std::this_thread::yield();
        source.request_stop();
      });
    }
    Seen seen;
    std::uint64_t stopped_at = 0;
    auto watch = [&](std::uint64_t in, std::uint64_t out) {
      if (source.stop_requested()) {
        ++seen.after_stop;
        return;
      }
      seen.figures.emplace_back(in, out);
      // Well into the data: threads, when asked for, are running.
      if (in < stopAfter(c)) return;
      stopped_at = in;
      if (from == From::callback) {
        source.request_stop();
      } else if (from == From::other_thread) {
        asked.store(true);
        // Seen here, on the calling thread, before the work goes on.
        while (!source.stop_requested()) std::this_thread::yield();
      }
    };
    AuditedAllocator audited;
    const Outcome r = runCase(c, data, packed, watch, source.get_token(), audited);
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(r.error, plim::errc::cancelled);
    EXPECT_EQ(r.error, std::errc::operation_canceled);
    EXPECT_EQ(r.error.message(), "operation cancelled");
    EXPECT_EQ(seen.after_stop, 0u);
    if (from == From::before) {
      EXPECT_TRUE(seen.figures.empty());
    } else {
      // Before the end: of the input, or (a stream on threads, whose
      // figures count what its decoder has handed out) of the reading.
      const bool reading = !c.compressing && c.way == Way::stream;
      EXPECT_TRUE(stopped_at < (c.compressing ? data.size() : packed.size()) ||
                  (reading && r.out.size() < data.size()));
    }
    // A stream stopped is left unfinished.
    if (c.compressing && c.way == Way::stream) {
      EXPECT_EQ(plim::decompress(r.out, {}, std::nothrow).error(), plim::errc::data_error);
    }
    EXPECT_LE(threadCountSettled(threads_before), threads_before);
    EXPECT_EQ(audited.liveBytes(), 0u);
  }
}

TEST(Progress, CancelledBeforeTheStartAndFromTheCallback) {
  cancelledFrom(From::before);
  cancelledFrom(From::callback);
}

// The stop asked on another thread while the work runs (the case to run
// under ThreadSanitizer).
TEST(Progress, CancelledFromAnotherThread) {
  cancelledFrom(From::other_thread);
}

// The throwing overloads throw it; a stream keeps it, and its threads are
// gone once the stop is met, before the stream is.
TEST(Progress, TheStopThrownAndKept) {
  const Bytes& data = testData();
  std::stop_source source;
  source.request_stop();
  try {
    plim::compress(data, {.stop = source.get_token()});
    ADD_FAILURE() << "no exception";
  } catch (const plim::error& x) {
    EXPECT_EQ(x.code(), plim::errc::cancelled);
  }
  const Bytes packed = plainBytes(plim::compress(data, {.threads = 4}));
  std::stop_source later;
  std::istringstream source_stream(std::string(packed.begin(), packed.end()));
  const std::size_t threads_before = threadCount();
  plim::decompress_istream in(source_stream, {.threads = 4, .stop = later.get_token()});
  std::vector<char> piece(1 << 20);
  EXPECT_TRUE(in.read(piece.data(), static_cast<std::streamsize>(piece.size())));
  if (kThreadsCounted) {
    EXPECT_GT(threadCount(), threads_before);
  }
  later.request_stop();
  EXPECT_FALSE(in.read(piece.data(), static_cast<std::streamsize>(piece.size())));
  EXPECT_EQ(in.error(), plim::errc::cancelled);
  EXPECT_LE(threadCountSettled(threads_before), threads_before);
  EXPECT_FALSE(in.read(piece.data(), 1));
  EXPECT_EQ(in.error(), plim::errc::cancelled);

  std::stop_source writing;
  std::ostringstream sink;
  plim::compress_ostream out(sink, {.threads = 4, .stop = writing.get_token()});
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  EXPECT_TRUE(out.write(bytes, 1 << 20));
  if (kThreadsCounted) {
    EXPECT_GT(threadCount(), threads_before);
  }
  writing.request_stop();
  EXPECT_FALSE(out.write(bytes, 1 << 20));
  EXPECT_EQ(out.error(), plim::errc::cancelled);
  EXPECT_LE(threadCountSettled(threads_before), threads_before);
  EXPECT_THROW(out.close(), plim::error);
}

// Level 0 in one call on threads copies its blocks at once: asked before,
// reported after, into a vector and into the caller's buffer.
TEST(Progress, StoredOnThreadsAsksBeforeAndReportsAfter) {
  const Bytes& data = testData();
  for (const bool into : {false, true}) {
    SCOPED_TRACE(into ? "into" : "vector");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> figures;
    auto record = [&](std::uint64_t in, std::uint64_t out) { figures.emplace_back(in, out); };
    std::stop_source source;
    plim::compress_options o{
        .level = 0, .threads = 4, .progress = record, .stop = source.get_token()};
    const Outcome r = compressWay(into ? Way::into : Way::vector, data, o);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.out, plainBytes(plim::compress(data, {.level = 0})));
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0], std::make_pair(std::uint64_t{data.size()}, std::uint64_t{r.out.size()}));
    source.request_stop();
    EXPECT_EQ(compressWay(into ? Way::into : Way::vector, data, o).error, plim::errc::cancelled);
    EXPECT_EQ(figures.size(), 1u);
  }
}

// Watched work fails as unwatched work does when memory runs out: every
// request refused in turn is memory_error, nothing left behind, and the
// figures still only grow.
TEST(Progress, AllocationFailureAtEveryRequestWhileWatched) {
  // One thread is watched the same way for any size; threads need input
  // enough to start: compressing, a few segments; decompressing, a few
  // chunks of compressed data.
  const Bytes small = corpusSample(20000);
  const Bytes& big = testData();
  const Bytes medium(big.begin(), big.begin() + 700000);
  const Bytes big_packed = plainBytes(plim::compress(big, {.threads = 4}));
  const Bytes small_packed = plainBytes(plim::compress(small));
  for (Case c : allCases()) {
    // Two threads allocate as four do, in fewer requests.
    c.threads = std::min(c.threads, 2u);
    // Under the sanitizers, on threads, into the caller's buffer is left
    // out: it shares its engines' paths with the vector's.
    if (kSanitized && c.threads > 1 && c.way == Way::into) continue;
    SCOPED_TRACE(caseName(c));
    const Bytes& data = c.threads == 1 ? small : c.compressing ? medium : big;
    const Bytes& packed = c.threads == 1 ? small_packed : big_packed;
    for (int k = 1;; ++k) {
      std::uint64_t last_in = 0;
      bool grew = true;
      auto watch = [&](std::uint64_t in, std::uint64_t) {
        grew = grew && in >= last_in;
        last_in = in;
      };
      const std::stop_source never;
      AuditedAllocator audited(k);
      const Outcome r = runCase(c, data, packed, watch, never.get_token(), audited);
      EXPECT_TRUE(grew) << k;
      EXPECT_EQ(audited.liveBytes(), 0u) << k;
      if (!r.error) {
        EXPECT_GT(k, 1);
        break;
      }
      EXPECT_EQ(r.error, plim::errc::memory_error) << k;
    }
  }
}

// A stop_signal holds its own copy: the token it was made from may go.
// (g++ 12 at -O1 with the sanitizers takes std::stop_source's constructor,
// which hands *this to its state, for a read of the uninitialised object.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(Progress, TheSignalHoldsItsToken) {
  std::stop_source source;
  plim::stop_signal signal;
  EXPECT_FALSE(signal);
  EXPECT_FALSE(signal.stop_requested());
  {
    const std::stop_token token = source.get_token();
    signal = token;
  }
  const plim::stop_signal copy = signal;
  EXPECT_TRUE(copy);
  EXPECT_FALSE(copy.stop_requested());
  source.request_stop();
  EXPECT_TRUE(signal.stop_requested());
  EXPECT_TRUE(copy.stop_requested());
  EXPECT_TRUE(plim::stop_signal(source).stop_requested());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
