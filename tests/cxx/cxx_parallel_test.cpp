// Compression on threads writes exactly what one deflate() call with
// FLUSH_FINISH over the whole input writes: the engine itself with short
// segments (so that small inputs cross many segment boundaries), across
// levels, strategies, windows, memory levels, a preset dictionary and
// input sizes around every internal boundary; the one-call functions with
// their `threads` option; and the failure paths, which leave no thread
// running and nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxx_test_bytes.h"
#include "parallel/parallel_deflate.h"
#include "parallel/parallel_store.h"
#include "plim.h"
#include "plim.hpp"
#include "test_support.h"
#include "thread_count.h"

namespace {

using namespace plim_test;

struct Settings {
  int level = 6;
  int strategy = STRATEGY_DEFAULT;
  int window_bits = 15;
  int memory_level = 8;
};

// The raw data of one FLUSH_FINISH call over all of input (after the
// preset dictionary, when given).
Bytes oneCall(const Bytes& input, const Settings& s, const Bytes* dictionary = nullptr) {
  StreamRecord z{};
  const bool wrapped = dictionary != nullptr;
  EXPECT_EQ(deflateInit2(&z, s.level, METHOD_DEFLATED, wrapped ? s.window_bits : -s.window_bits,
                         s.memory_level, s.strategy),
            STATUS_OK);
  if (wrapped) {
    EXPECT_EQ(deflateSetDictionary(&z, dictionary->data(),
                                   static_cast<std::uint32_t>(dictionary->size())),
              STATUS_OK);
  }
  Bytes out(input.size() + input.size() / 8 + 1024);
  z.in_next = input.data();
  z.in_left = static_cast<std::uint32_t>(input.size());
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(deflate(&z, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(z.out_total);
  deflateEnd(&z);
  if (wrapped) {
    const std::size_t header = dictionary->size() >= 3 ? 6 : 2;
    out.erase(out.end() - 4, out.end());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header));
  }
  return out;
}

void appendTo(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + size);
}

struct Pass {
  unsigned threads = 2;
  std::size_t segment = 0;
  std::size_t overlap = 0;
  std::size_t write_size = 0;  // 0: all at once
};

// The engine's raw data for input, written in pieces of run.write_size.
Bytes parallelCall(const Bytes& input, const Settings& s, const Pass& run,
                   const Bytes* dictionary = nullptr) {
  plim::ParallelSettings p;
  p.level = s.level;
  p.strategy = s.strategy;
  p.window_bits = s.window_bits;
  p.memory_level = s.memory_level;
  if (dictionary != nullptr) {
    p.dictionary = dictionary->data();
    p.dictionary_size = dictionary->size();
  }
  p.threads = run.threads;
  p.segment = run.segment;
  p.overlap = run.overlap;
  Bytes out;
  plim::ParallelDeflate* engine = plim::parallelCreate(p, {appendTo, &out});
  const std::size_t step =
      run.write_size != 0 ? run.write_size : std::max<std::size_t>(input.size(), 1);
  for (std::size_t at = 0; at < input.size(); at += step) {
    plim::parallelWrite(*engine, input.data() + at, std::min(step, input.size() - at));
  }
  plim::parallelFinish(*engine);
  plim::parallelDestroy(engine);
  return out;
}

std::string describe(const Settings& s, const Pass& r, std::size_t size) {
  return "level " + std::to_string(s.level) + " strategy " + std::to_string(s.strategy) +
         " window " + std::to_string(s.window_bits) + " memory " + std::to_string(s.memory_level) +
         " threads " + std::to_string(r.threads) + " segment " + std::to_string(r.segment) +
         " size " + std::to_string(size);
}

// Every corpus file, then all of them joined, as one input.
Bytes corpusJoined() {
  Bytes all;
  for (const auto& f : corpusData(kSanitized ? 40000 : SIZE_MAX)) {
    all.insert(all.end(), f.data.begin(), f.data.end());
  }
  return all;
}

// The corpus repeated to at least min bytes, in every build.
Bytes corpusRepeated(std::size_t min) {
  const Bytes one = corpusJoined();
  Bytes all;
  while (all.size() < min) all.insert(all.end(), one.begin(), one.end());
  return all;
}

TEST(ParallelDeflate, EqualsOneCallOverTheCorpusForEveryLevelAndThreadCount) {
  const auto files = corpusData(kSanitized ? 30000 : SIZE_MAX);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    for (int level : {4, 5, 6, 7, 8, 9}) {
      const Settings s{level, STRATEGY_DEFAULT, 15, 8};
      const Bytes expected = oneCall(f.data, s);
      // Short segments cross many boundaries.
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        const Pass run{threads, 16384, 1024, 0};
        EXPECT_EQ(parallelCall(f.data, s, run), expected) << f.name << " " << describe(s, run, 0);
      }
    }
  }
}

TEST(ParallelDeflate, EqualsOneCallAcrossWindowsMemoryLevelsAndStrategies) {
  const Bytes input = corpusSample(kSanitized ? 120000 : 600000);
  const int windows[] = {9, 12, 15};
  const int memories[] = {1, 9};
  const int strategies[] = {STRATEGY_DEFAULT, STRATEGY_FILTERED, STRATEGY_HUFFMAN_ONLY};
  const int levels[] = {4, 6, 9};
  unsigned k = 0;
  for (int w : windows) {
    for (int m : memories) {
      for (int st : strategies) {
        for (int level : levels) {
          if (st == STRATEGY_HUFFMAN_ONLY && level != 6) continue;
          const Settings s{level, st, w, m};
          const Bytes expected = oneCall(input, s);
          const Pass run{2 + k++ % 3, std::size_t{1} << (w + 2), 0, 0};
          EXPECT_EQ(parallelCall(input, s, run), expected) << describe(s, run, input.size());
        }
      }
    }
  }
}

TEST(ParallelDeflate, EqualsOneCallForSizesAroundEveryBoundary) {
  const Bytes source = corpusJoined();
  // Window 9 (a span of 512 bytes) and segments of 4 KiB with an overlap of
  // 512: the piece, the last-window and the segment boundaries all fall
  // within a few KiB.
  const Settings s{6, STRATEGY_DEFAULT, 9, 8};
  const Pass run{3, 4096, 512, 0};
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 258, 259, 260, 261, 262, 263};
  for (std::size_t base : {1024u, 2048u, 4096u, 8192u, 12288u, 16384u}) {
    for (std::size_t d = 0; d < 16; ++d) {
      sizes.push_back(base + 512 + d * 37 - 300);
    }
  }
  for (std::size_t d = 0; d < 600; d += 7) sizes.push_back(4096 + 4096 + 512 + 1024 + d);
  for (std::size_t n : sizes) {
    const Bytes input(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(parallelCall(input, s, run), oneCall(input, s)) << describe(s, run, n);
  }
}

TEST(ParallelDeflate, EqualsOneCallWithRunsThatKeepParsesApart) {
  // Long runs of one byte and of short periods: the parses of two segments
  // take matches of the same length in other places and never meet, so
  // every segment is parsed a second time from the true state.
  Bytes input;
  Random random(5);
  for (int round = 0; round < 6; ++round) {
    input.insert(input.end(), 70000, static_cast<unsigned char>(round));
    for (int i = 0; i < 20000; ++i) input.push_back(static_cast<unsigned char>("abc"[i % 3]));
    const Bytes noise = random.bytes(3000);
    input.insert(input.end(), noise.begin(), noise.end());
  }
  for (int level : {4, 6, 9}) {
    const Settings s{level, STRATEGY_DEFAULT, 15, 8};
    const Pass run{4, 32768, 1024, 0};
    EXPECT_EQ(parallelCall(input, s, run), oneCall(input, s)) << describe(s, run, input.size());
  }
}

TEST(ParallelDeflate, EqualsOneCallWithADictionaryAndInPieces) {
  const Bytes input = corpusSample(kSanitized ? 100000 : 400000);
  const Bytes dictionary(input.begin() + 1000, input.begin() + 50000);
  for (std::size_t dsize :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{300}, dictionary.size()}) {
    const Bytes d(dictionary.begin(), dictionary.begin() + static_cast<std::ptrdiff_t>(dsize));
    const Settings s{6, STRATEGY_DEFAULT, 15, 8};
    const Pass run{3, 65536, 0, 1 + dsize * 97 % 70001};
    EXPECT_EQ(parallelCall(input, s, run, &d), oneCall(input, s, &d)) << "dictionary " << dsize;
  }
}

}  // namespace

namespace {

// The engine's output for input written in pieces of `step` bytes with
// `flush` after the first `flush_at` bytes (none when flush_at is past the
// end).
Bytes flushedCall(const Bytes& input, const Settings& s, unsigned threads, std::size_t step,
                  std::size_t flush_at, int flush, std::size_t segment = 0) {
  plim::ParallelSettings p;
  p.level = s.level;
  p.strategy = s.strategy;
  p.window_bits = s.window_bits;
  p.memory_level = s.memory_level;
  p.threads = threads;
  p.segment = segment;
  Bytes out;
  plim::ParallelDeflate* engine = plim::parallelCreate(p, {appendTo, &out});
  auto write = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += step) {
      plim::parallelWrite(*engine, input.data() + at, std::min(step, to - at));
    }
  };
  const std::size_t cut = std::min(flush_at, input.size());
  write(0, cut);
  if (flush_at <= input.size()) plim::parallelFlush(*engine, flush);
  write(cut, input.size());
  plim::parallelFinish(*engine);
  plim::parallelDestroy(engine);
  return out;
}

TEST(ParallelDeflate, OneEngineFedInPiecesEqualsOneCallAtEveryLevel) {
  // Without workers the input goes to one engine only in whole refills, so
  // pieces of any size give the one call's bytes, at every level.
  const Bytes input = corpusSample(kSanitized ? 90000 : 300000);
  for (int level = 0; level <= 9; ++level) {
    for (int w : {9, 15}) {
      const Settings s{level, STRATEGY_DEFAULT, w, level % 2 == 0 ? 8 : 1};
      const Bytes expected = oneCall(input, s);
      for (std::size_t step :
           {std::size_t{1} + 4093 * (level % 3 == 0), std::size_t{65536}, input.size()}) {
        if (step == 1 && kSanitized) continue;
        EXPECT_EQ(flushedCall(input, s, 0, step, SIZE_MAX, FLUSH_NONE), expected)
            << "level " << level << " window " << w << " step " << step;
      }
    }
  }
}

TEST(ParallelDeflate, ExplicitFlushGivesWhatOneEngineGives) {
  // An explicit flush hands the stream over to one engine: the bytes are
  // those of the one engine fed the same way, whatever the thread count.
  const Bytes input = corpusSample(kSanitized ? 150000 : 500000);
  const Settings s{6, STRATEGY_DEFAULT, 15, 8};
  for (int flush : {FLUSH_PARTIAL, FLUSH_SYNC, FLUSH_FULL}) {
    for (std::size_t at : {std::size_t{100}, std::size_t{70001}, input.size() / 2 + 3}) {
      const Bytes expected = flushedCall(input, s, 0, 65536, at, flush);
      EXPECT_EQ(flushedCall(input, s, 3, 8191, at, flush, 32768), expected)
          << "flush " << flush << " at " << at;
    }
  }
}

}  // namespace

namespace {

ByteVector oneCallOf(const Bytes& input, plim::compress_options o) {
  o.threads = 1;
  return plim::compress(byteView(input), o);
}

TEST(ParallelOneCall, ThreadsGiveTheSameBytesInEveryFormat) {
  const Bytes input = corpusJoined();
  const Bytes dictionary(input.begin() + 5000, input.begin() + 40000);
  for (plim::format f : kFormats) {
    for (int level : {0, 2, 4, 6, 9}) {
      // Levels 1-3 take the option and run on the calling thread; level 0
      // copies its blocks on threads; the slowest level once, raw.
      if (level == 9 && f != plim::format::raw) continue;
      plim::compress_options o;
      o.format = f;
      o.level = level;
      o.name = f == plim::format::gzip ? "corpus" : "";
      o.mtime = 7;
      if (f == plim::format::wrapped && (level == 6 || level == 0)) {
        o.dictionary = byteView(dictionary);
      }
      const ByteVector expected = oneCallOf(input, o);
      for (unsigned threads : {2u, 3u, 8u, 0u}) {
        if ((kSanitized || level < 4) && threads != 3) continue;
        o.threads = threads;
        EXPECT_EQ(plim::compress(byteView(input), o), expected)
            << formatName(f) << " level " << level << " threads " << threads;
        if (threads != 3) continue;
        ByteVector into(expected.size());
        EXPECT_EQ(plim::compress_into(byteView(input), into, o), expected.size());
        EXPECT_EQ(into, expected);
      }
    }
  }
}

TEST(ParallelOneCall, FailuresLeaveNothingBehind) {
  const Bytes input = corpusJoined();
  plim::compress_options o;
  o.threads = 3;
  // Too small an output: the sink's failure stops the workers.
  ByteVector small(1000);
  const auto r = plim::compress_into(byteView(input), small, o, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::buffer_error);
  // Allocation failure at every request, on the calling thread (the
  // workers allocate nothing).
  for (int k = 1;; ++k) {
    AuditedAllocator audited(k);
    o.hooks = auditedHooks(audited);
    const auto got = plim::compress(byteView(input), o, std::nothrow);
    if (got) {
      EXPECT_EQ(got.value(), oneCallOf(input, {}));
      break;
    }
    EXPECT_EQ(got.error(), plim::errc::memory_error) << k;
    EXPECT_EQ(audited.live(), 0u) << k;
  }
}

TEST(ParallelDeflate, AFailingWorkerStopsTheEngine) {
  const Bytes input = corpusJoined();
  const std::size_t threads_before = threadCount();
  for (unsigned task : {1u, 2u, 5u, 17u}) {
    plim::ParallelSettings p;
    p.threads = 3;
    // Short segments, so that the workers run many more tasks than the
    // last one failed, however the stitching thread shares the work.
    p.segment = 8192;
    p.fail_task = task;
    Bytes out;
    plim::ParallelDeflate* engine = plim::parallelCreate(p, {appendTo, &out});
    EXPECT_THROW(
        {
          plim::parallelWrite(*engine, input.data(), input.size());
          plim::parallelFinish(*engine);
        },
        std::bad_alloc)
        << task;
    // Failed for good.
    EXPECT_THROW(plim::parallelFinish(*engine), std::bad_alloc);
    plim::parallelDestroy(engine);
    EXPECT_LE(threadCountSettled(threads_before), threads_before) << task;
  }
}

// The memory the engine takes from the hooks stays within what
// parallelMemory() promises (and so the manual's figures), for every
// thread count and geometry, however long the input: with short segments
// the input is many times what the workers hold at once.
TEST(ParallelDeflate, MemoryStaysWithinItsBound) {
  const Bytes input = corpusJoined();
  struct Case {
    int level;
    int window_bits;
    int memory_level;
    std::size_t segment;
  };
  const Case cases[] = {{6, 15, 8, 0}, {9, 15, 9, 16384}, {4, 9, 1, 8192}, {7, 12, 8, 20000}};
  for (const Case& c : cases) {
    for (unsigned threads : {0u, 1u, 3u, 8u}) {
      plim::ParallelSettings p;
      p.level = c.level;
      p.window_bits = c.window_bits;
      p.memory_level = c.memory_level;
      p.segment = c.segment;
      p.threads = threads;
      AuditedAllocator audited;
      p.memory = auditedHooks(audited);
      Bytes out;
      plim::ParallelDeflate* engine = plim::parallelCreate(p, {appendTo, &out});
      for (std::size_t at = 0; at < input.size(); at += 65536) {
        plim::parallelWrite(*engine, input.data() + at,
                            std::min<std::size_t>(65536, input.size() - at));
      }
      plim::parallelFinish(*engine);
      plim::parallelDestroy(engine);
      const std::string what = "level " + std::to_string(c.level) + " window " +
                               std::to_string(c.window_bits) + " memory " +
                               std::to_string(c.memory_level) + " segment " +
                               std::to_string(c.segment) + " threads " + std::to_string(threads);
      EXPECT_LE(audited.peakBytes(), plim::parallelMemory(p)) << what;
      EXPECT_EQ(audited.live(), 0u) << what;
      EXPECT_EQ(out, oneCall(input, {c.level, STRATEGY_DEFAULT, c.window_bits, c.memory_level}))
          << what;
    }
  }
}

TEST(ParallelStreams, EqualOneCallForEveryThreadCountAndPieceSize) {
  const Bytes input = corpusJoined();
  for (plim::format f : kFormats) {
    for (int level : {0, 2, 6, 9}) {
      if (level == 9 && f != plim::format::raw) continue;
      plim::compress_options o;
      o.format = f;
      o.level = level;
      const ByteVector expected = oneCallOf(input, o);
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        if ((kSanitized || level < 4) && threads > 3) continue;
        o.threads = threads;
        std::ostringstream sink;
        {
          plim::compress_ostream out(sink, o, 1000 + threads * 7919);
          const std::size_t step = 333 + threads * 65521;
          for (std::size_t at = 0; at < input.size(); at += step) {
            out.write(reinterpret_cast<const char*>(input.data() + at),
                      static_cast<std::streamsize>(std::min(step, input.size() - at)));
          }
          out.close();
        }
        const std::string got = sink.str();
        EXPECT_TRUE(got.size() == expected.size() &&
                    std::memcmp(got.data(), expected.data(), got.size()) == 0)
            << formatName(f) << " level " << level << " threads " << threads;
      }
    }
  }
}

TEST(ParallelStreams, DestroyedMidWayLeavesNothingBehind) {
#if !defined(__linux__)
  GTEST_SKIP() << "threads are counted in /proc/self/task, which is Linux's";
#endif
  // Half of it is enough for the workers to start.
  const Bytes input = corpusRepeated(2 << 20);
  AuditedAllocator audited;
  const std::size_t threads_before = threadCount();
  {
    std::ostringstream sink;
    plim::compress_options o;
    o.threads = 4;
    o.hooks = auditedHooks(audited);
    plim::compress_ostream out(sink, o);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size() / 2));
    try {
      struct Unwind {};
      // Destroyed while an exception unwinds: left unfinished.
      throw Unwind{};
    } catch (...) {
    }
    EXPECT_GT(threadCount(), threads_before);
  }
  EXPECT_EQ(audited.live(), 0u);
  EXPECT_LE(threadCountSettled(threads_before), threads_before);
}

// A stream that ends before its first segment could be cut never starts
// a worker nor takes their memory, however many threads were asked for;
// a longer one starts them once its input gets there.  The bytes are the
// one call's either way.
TEST(ParallelStreams, WorkersStartOnlyForInputsLargeEnoughToShare) {
  const Bytes input = corpusRepeated(1 << 20);
  plim::ParallelSettings one_worker;
  one_worker.threads = 1;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{300000}}) {
    AuditedAllocator audited;
    const std::size_t threads_before = kThreadsCounted ? threadCount() : 0;
    plim::compress_options o;
    o.threads = 8;
    o.hooks = auditedHooks(audited);
    std::ostringstream sink;
    {
      plim::compress_ostream out(sink, o);
      out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(size));
      if (kThreadsCounted) {
        EXPECT_LE(threadCount(), threads_before) << size;
      }
      out.close();
    }
    EXPECT_LT(audited.peakBytes(), plim::parallelMemory(one_worker)) << size;
    const Bytes part(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
    const ByteVector expected = oneCallOf(part, {});
    const std::string got = sink.str();
    EXPECT_TRUE(got.size() == expected.size() &&
                std::memcmp(got.data(), expected.data(), got.size()) == 0)
        << size;
  }
  const std::size_t threads_before = kThreadsCounted ? threadCount() : 0;
  std::ostringstream sink;
  plim::compress_options o;
  o.threads = 3;
  plim::compress_ostream out(sink, o);
  out.write(reinterpret_cast<const char*>(input.data()), 1 << 20);
  if (kThreadsCounted) {
    EXPECT_GT(threadCount(), threads_before);
  }
  out.close();
}

}  // namespace

namespace {

TEST(ParallelStore, LevelZeroLayoutEqualsOneCall) {
  // Where the stored blocks end depends on the lengths alone: the layout
  // followed by every thread is the engine's, for every window, memory
  // level, dictionary and size around the block and window boundaries.
  const Bytes source = corpusJoined();
  const Bytes dictionary(source.begin(), source.begin() + 40000);
  for (int w : {9, 12, 15}) {
    for (int m : {1, 8, 9}) {
      const Settings s{0, STRATEGY_DEFAULT, w, m};
      const std::size_t span = std::size_t{1} << std::max(w, 9);
      std::vector<std::size_t> sizes = {0, 1, 2, 261, 262, 263, 65534, 65535, 65536, 65537};
      for (std::size_t k = 1; k < 6; ++k) {
        for (std::size_t d : {0u, 1u, 2u, 255u, 256u, 257u}) sizes.push_back(k * span + d - 1);
      }
      sizes.push_back(kSanitized ? 300000 : source.size());
      for (std::size_t dsize :
           {std::size_t{0}, std::size_t{2}, std::size_t{100}, dictionary.size()}) {
        const Bytes d(dictionary.begin(), dictionary.begin() + static_cast<std::ptrdiff_t>(dsize));
        for (std::size_t n : sizes) {
          const Bytes input(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
          const Bytes expected = dsize == 0 ? oneCall(input, s) : oneCall(input, s, &d);
          const plim::StoredSettings st{w, m, dsize};
          ASSERT_EQ(plim::storedSize(st, n), expected.size())
              << w << " " << m << " " << dsize << " " << n;
          Bytes got(expected.size());
          plim::storedWrite(st, input.data(), n, got.data(), 1 + n % 4);
          EXPECT_EQ(got, expected)
              << "window " << w << " memory " << m << " dictionary " << dsize << " size " << n;
        }
      }
    }
  }
}

}  // namespace
