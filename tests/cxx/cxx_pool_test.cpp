// A worker pool shared by the work on threads: seats taken without
// waiting and given back on every path; the bytes of the compressor and
// the decoder whatever seats are free, none included; many calls and
// streams from several threads at once over a pool of two threads, a
// caller holding a stream open while it makes other calls (what would
// deadlock if a call waited for a seat); and allocation failure at every
// request with the pool, which leaves its seats free.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxx_test_bytes.h"
#include "parallel/parallel_deflate.h"
#include "parallel/parallel_inflate.h"
#include "parallel/worker_pool.h"
#include "plim.h"
#include "plim.hpp"
#include "test_support.h"

namespace {

using namespace plim_test;

plim::detail::worker_pool_core* coreOf(const plim::worker_pool& pool) {
  return plim::detail::pool_access::core(&pool);
}

// How many seats a source can take at once now: the pool's size once
// every call has given its seats back.
unsigned seatsFree(plim::worker_pool& pool) {
  plim::ThreadSource probe(coreOf(pool));
  return probe.reserve(pool.size() + 1);
}

// The corpus end to end: it compresses to more than the 1 MiB from which
// decoding goes on threads.
Bytes corpusWhole() {
  Bytes all;
  for (const auto& f : corpusData(SIZE_MAX)) all.insert(all.end(), f.data.begin(), f.data.end());
  if (all.empty()) all = Random(11).bytes(3 << 20);
  return all;
}

// The raw data of one FLUSH_FINISH call of the C engine over input.
Bytes oneCall(const Bytes& input, int level) {
  StreamRecord z{};
  EXPECT_EQ(deflateInit2(&z, level, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT), STATUS_OK);
  Bytes out(input.size() + input.size() / 8 + 1024);
  z.in_next = input.data();
  z.in_left = static_cast<std::uint32_t>(input.size());
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(deflate(&z, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(z.out_total);
  deflateEnd(&z);
  return out;
}

void appendTo(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + size);
}

// The engine on the pool with short segments, fed in pieces of `piece`
// (0: whole, read in place).
Bytes onPool(const Bytes& input, int level, plim::worker_pool& pool, std::size_t piece,
             plim::hooks memory = {}) {
  plim::ParallelSettings p;
  p.level = level;
  p.threads = 3;
  p.segment = 40000;
  p.overlap = 4000;
  p.pool = coreOf(pool);
  p.memory = memory;
  Bytes out;
  plim::ParallelDeflate* engine = plim::parallelCreate(p, {appendTo, &out});
  try {
    if (piece == 0) {
      plim::parallelWriteWhole(*engine, input.data(), input.size());
    } else {
      for (std::size_t at = 0; at < input.size(); at += piece) {
        plim::parallelWrite(*engine, input.data() + at, std::min(piece, input.size() - at));
      }
    }
    plim::parallelFinish(*engine);
  } catch (...) {
    plim::parallelDestroy(engine);
    throw;
  }
  plim::parallelDestroy(engine);
  return out;
}

// Seats: as many as are free, up to what is asked, at once; each runs its
// loop on a thread of its own at the same time as the others (a loop here
// waits for all of them); joined, they are free again, and seats taken
// but never started go back too.
TEST(WorkerPool, SeatsAreTakenWithoutWaitingAndGivenBack) {
  struct Case {
    unsigned size, first, second;  // pool size, seats asked by two sources
    unsigned got_first, got_second;
  };
  const Case cases[] = {{1, 1, 1, 1, 0}, {2, 5, 1, 2, 0}, {3, 1, 4, 1, 2}, {4, 2, 2, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    plim::worker_pool pool(c.size);
    ASSERT_EQ(pool.size(), c.size);
    struct Meeting {
      std::mutex mutex;
      std::condition_variable all_here;
      unsigned here = 0;
      unsigned expected = 0;
      std::atomic<unsigned> indices{0};
    } meeting;
    auto meet = [](void* context, unsigned index) {
      auto& m = *static_cast<Meeting*>(context);
      m.indices.fetch_add(1u << index);
      std::unique_lock<std::mutex> lock(m.mutex);
      ++m.here;
      m.all_here.notify_all();
      m.all_here.wait(lock, [&] { return m.here == m.expected; });
    };
    {
      plim::ThreadSource a(coreOf(pool));
      plim::ThreadSource b(coreOf(pool));
      EXPECT_EQ(a.reserve(c.first), c.got_first);
      EXPECT_EQ(b.reserve(c.second), c.got_second);
      meeting.expected = c.got_first;
      for (unsigned i = 0; i < c.got_first; ++i) {
        EXPECT_FALSE(a.start(meet, &meeting, i).joinable());
      }
      a.join();
      EXPECT_EQ(meeting.indices.load(), (1u << c.got_first) - 1);
      // b's seats were never started: they go back with b.
      EXPECT_EQ(seatsFree(pool), c.size - c.got_second);
    }
    EXPECT_EQ(seatsFree(pool), c.size);
  }
  // Without a pool, every worker asked for, on threads of its own.
  plim::ThreadSource own;
  EXPECT_EQ(own.reserve(7), 7u);
  std::atomic<int> ran{0};
  std::thread t = own.start(
      [](void* c, unsigned i) { static_cast<std::atomic<int>*>(c)->fetch_add(int(i)); }, &ran, 5);
  ASSERT_TRUE(t.joinable());
  t.join();
  EXPECT_EQ(ran.load(), 5);
}

// The compressor on a pool writes the C engine's bytes with every count of
// free seats, none included (the engine then compresses alone from the
// first segment on, in place or fed in pieces), and gives its seats back.
TEST(WorkerPool, CompressorEqualsOneCallWhateverSeatsAreFree) {
  const Bytes input = corpusSample(kSanitized ? 200000 : 600000);
  plim::worker_pool pool(3);
  for (const int level : {4, 9}) {
    const Bytes expected = oneCall(input, level);
    for (const unsigned taken : {0u, 1u, 3u}) {
      for (const std::size_t piece : {std::size_t{0}, std::size_t{70001}}) {
        SCOPED_TRACE("level " + std::to_string(level) + " seats taken " + std::to_string(taken) +
                     " piece " + std::to_string(piece));
        plim::ThreadSource holder(coreOf(pool));
        ASSERT_EQ(holder.reserve(taken), taken);
        EXPECT_TRUE(onPool(input, level, pool, piece) == expected);
        EXPECT_EQ(seatsFree(pool), 3 - taken);
      }
    }
  }
}

// Through the C++ interface: the one-call functions (levels 0, 6 and 9,
// every format) and the streams give the bytes of no pool, and decoding
// on the pool gives the data back, with every seat free (and then taken
// while the call runs, as its progress sees) or none free.
TEST(WorkerPool, OneCallsAndStreamsGiveTheBytesOfNoPool) {
  const Bytes data = corpusWhole();
  const auto input = byteView(data);
  plim::worker_pool pool(2);
  for (const bool full : {false, true}) {
    plim::ThreadSource holder(coreOf(pool));
    if (full) {
      ASSERT_EQ(holder.reserve(2), 2u);
    }
    // The progress is watched too; whether the call ran on the pool is
    // counted, since a fast call may give its seats back before any
    // progress is reported.
    std::uint64_t reports = 0;
    auto watch = [&](std::uint64_t, std::uint64_t) { ++reports; };
    std::uint64_t loops = 0;
    for (const plim::format f : kFormats) {
      for (const int level : {0, 6, 9}) {
        // Under the sanitizers gzip alone, and level 9 not at all.
        if ((kSanitized || level == 9) && f != plim::format::gzip) continue;
        if (kSanitized && level == 9) continue;
        SCOPED_TRACE(formatName(f) + " level " + std::to_string(level) + (full ? " full" : ""));
        const ByteVector expected = plim::compress(input, {.format = f, .level = level});
        plim::compress_options o{.format = f, .level = level, .threads = 0, .pool = &pool};
        EXPECT_TRUE(plim::compress(input, o) == expected);
        ByteVector room(plim::compress_bound(input.size(), o));
        o.progress = watch;
        loops = coreOf(pool)->loopsStarted();
        room.resize(plim::compress_into(input, room, o));
        EXPECT_TRUE(room == expected);
        if (level != 0 && !full) {
          EXPECT_GT(coreOf(pool)->loopsStarted(), loops);
        }
        plim::decompress_options d{.format = f, .threads = 0, .pool = &pool};
        EXPECT_TRUE(plainBytes(plim::decompress(expected, d)) == data);
        ByteVector back(data.size());
        d.progress = watch;
        loops = coreOf(pool)->loopsStarted();
        reports = 0;
        EXPECT_EQ(plim::decompress_into(expected, back, d), data.size());
        EXPECT_GT(reports, 0u);
        EXPECT_TRUE(plainBytes(back) == data);
        // Levels 6 and 9 pack the corpus into about one chunk of decoding
        // on threads (level 9 under the 1 MiB where it begins): only level
        // 0's stream is cut into several.
        if (level == 0 && !full) {
          EXPECT_GT(coreOf(pool)->loopsStarted(), loops);
        }
      }
    }
    const ByteVector expected = plim::compress(input);
    std::ostringstream sink;
    {
      plim::compress_ostream out(sink, {.threads = 2, .pool = &pool});
      for (std::size_t at = 0; at < data.size(); at += 100000) {
        out.write(reinterpret_cast<const char*>(data.data() + at),
                  static_cast<std::streamsize>(std::min<std::size_t>(100000, data.size() - at)));
      }
      out.close();
    }
    const std::string packed = sink.str();
    EXPECT_TRUE(packed.size() == expected.size() &&
                std::memcmp(packed.data(), expected.data(), packed.size()) == 0);
    std::istringstream source(packed);
    plim::decompress_istream in(source, {.threads = 0, .pool = &pool});
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(in.bad()) << in.message();
    EXPECT_TRUE(back.size() == data.size() &&
                std::memcmp(back.data(), data.data(), back.size()) == 0);
  }
  EXPECT_EQ(seatsFree(pool), 2u);
}

// Two to eight callers at once on a pool of two threads, each compressing
// and decoding on threads in one call and through streams, one of them
// holding a compressing stream open (its seats taken, idle) while it makes
// one-call compressions and decodings on the same pool: nobody waits for
// a seat, so all end, with the bytes of no pool.  Run under
// ThreadSanitizer too.
TEST(WorkerPool, ManyCallsAtOnceOnTwoThreads) {
  const Bytes data = corpusWhole();
  const auto input = byteView(data);
  // Under the sanitizers the quicker level, and fewer callers.
  const int level = kSanitized ? 4 : 6;
  const ByteVector expected = plim::compress(input, {.level = level});
  plim::worker_pool pool(2);
  for (const unsigned callers : {2u, kSanitized ? 4u : 8u}) {
    SCOPED_TRACE(callers);
    std::atomic<int> wrong{0};
    auto work = [&](unsigned who) {
      const plim::compress_options o{.level = level, .threads = 0, .pool = &pool};
      const plim::decompress_options d{.threads = 0, .pool = &pool};
      std::ostringstream sink;
      std::optional<plim::compress_ostream> held;
      if (who == 0) {
        // Past the first segment: its workers hold seats from here on.
        held.emplace(sink, o);
        held->write(reinterpret_cast<const char*>(data.data()), 1 << 20);
      }
      const ByteVector packed = plim::compress(input, o);
      if (packed != expected) ++wrong;
      if (plainBytes(plim::decompress(packed, d)) != data) ++wrong;
      std::istringstream source(
          std::string(reinterpret_cast<const char*>(packed.data()), packed.size()));
      plim::decompress_istream in(source, d);
      std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad() || back.size() != data.size() ||
          std::memcmp(back.data(), data.data(), back.size()) != 0) {
        ++wrong;
      }
      if (held) {
        held->write(reinterpret_cast<const char*>(data.data()) + (1 << 20),
                    static_cast<std::streamsize>(data.size() - (1 << 20)));
        held->close();
        held.reset();
        const std::string s = sink.str();
        if (s.size() != expected.size() || std::memcmp(s.data(), expected.data(), s.size()) != 0) {
          ++wrong;
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < callers; ++i) threads.emplace_back(work, i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(seatsFree(pool), 2u);
  }
}

// An allocation that fails at every request the engines make on a pool:
// memory_error, nothing left allocated, and every seat free again.
TEST(WorkerPool, AllocationFailureAtEveryRequest) {
  const Bytes input = corpusSample(150000);
  const Bytes expected = oneCall(input, 6);
  plim::worker_pool pool(2);
  int requests = 0;
  {
    AuditedAllocator counting;
    EXPECT_TRUE(onPool(input, 6, pool, 50000, auditedHooks(counting)) == expected);
    requests = counting.requests();
  }
  ASSERT_GT(requests, 10);
  for (int k = 1; k <= requests; ++k) {
    AuditedAllocator audited(k);
    try {
      EXPECT_TRUE(onPool(input, 6, pool, 50000, auditedHooks(audited)) == expected) << k;
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
    }
    EXPECT_EQ(audited.live(), 0u) << k;
    EXPECT_EQ(seatsFree(pool), 2u) << k;
  }

  // The decoder, its seats reserved by the caller, as the one-call
  // functions and the streams do.
  const ByteVector packed = plim::compress(byteView(input));
  auto decode = [&](plim::hooks memory) {
    plim::ThreadSource seats(coreOf(pool));
    plim::InflateSettings s;
    s.format = plim::format::gzip;
    s.chunk = 8192;
    s.memory = memory;
    s.threads = seats.reserve(2);
    s.threads_from = &seats;
    Bytes out;
    plim::ParallelInflate* engine = plim::inflateCreate(s, {appendTo, &out});
    try {
      plim::inflateWhole(*engine, reinterpret_cast<const unsigned char*>(packed.data()),
                         packed.size());
    } catch (...) {
      plim::inflateDestroy(engine);
      throw;
    }
    plim::inflateDestroy(engine);
    return out;
  };
  {
    AuditedAllocator counting;
    EXPECT_TRUE(decode(auditedHooks(counting)) == input);
    requests = counting.requests();
  }
  ASSERT_GT(requests, 10);
  for (int k = 1; k <= requests; ++k) {
    AuditedAllocator audited(k);
    try {
      EXPECT_TRUE(decode(auditedHooks(audited)) == input) << k;
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
    }
    EXPECT_EQ(audited.live(), 0u) << k;
    EXPECT_EQ(seatsFree(pool), 2u) << k;
  }
}

}  // namespace
