// Decompression on threads gives exactly what one thread gives: the bytes,
// and for damaged data the bytes before the failure, the failure and its
// text.  The engine itself with short chunks, so that small inputs cross
// many chunk boundaries, over the corpus in every format and on 2, 3 and 8
// threads, and over the streams that make guessing hard; every truncation
// and single-bit corruption of a small multi-chunk stream; the one-call
// functions and the streams with `threads`; and the failure paths, which
// leave no thread and no memory behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxx_test_bytes.h"
#include "parallel/parallel_inflate.h"
#include "plim.h"
#include "plim.hpp"
#include "test_support.h"
#include "thread_count.h"

namespace {

using namespace plim_test;

// What a decoding gave: the bytes delivered, then the end or the failure.
struct Decoded {
  Bytes bytes;
  bool ok = false;
  int code = 0;
  std::string message;

  bool operator==(const Decoded&) const = default;
};

// Where two byte strings first differ, for the failure messages.
std::string firstDifference(const Bytes& a, const Bytes& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i);
}

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << d.bytes.size() << " bytes, " << (d.ok ? "ok" : d.message);
}

// One thread: the decompressor over the whole input, every byte it gives
// before a failure (the failing step's too, which its total counts); the
// end as the one-call functions judge it.
Decoded oneThread(const Bytes& input, plim::format f, int window_bits = 15) {
  Decoded d;
  plim::decompressor engine({.format = f, .window_bits = window_bits});
  std::size_t at = 0;
  std::byte out[4096];
  for (;;) {
    auto r = engine.step(byteView(input).subspan(at), std::span(out), std::nothrow);
    if (!r) {
      // What the failing step gave counts too (its total is kept).
      const auto gave = static_cast<std::size_t>(engine.total_out() - d.bytes.size());
      const Bytes last = plainBytes(std::span(out, gave));
      d.bytes.insert(d.bytes.end(), last.begin(), last.end());
      d.code = r.error().value();
      d.message = r.message();
      return d;
    }
    at += r->consumed;
    const Bytes got = plainBytes(std::span(out, r->produced));
    d.bytes.insert(d.bytes.end(), got.begin(), got.end());
    if (r->ended) {
      if (at != input.size()) {
        d.code = static_cast<int>(plim::errc::data_error);
        d.message = "trailing data after the end of the stream";
        return d;
      }
      d.ok = true;
      return d;
    }
    if (r->produced == 0 && at == input.size()) {
      d.code = static_cast<int>(plim::errc::data_error);
      d.message = "unexpected end of data";
      return d;
    }
  }
}

plim::hooks plainHooks() {
  return {[](void*, std::uint32_t items, std::uint32_t size) {
            return std::malloc(std::size_t{items} * size);
          },
          [](void*, void* p) { std::free(p); }, nullptr};
}

void collect(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + size);
}

struct Threads {
  plim::format format = plim::format::automatic;
  unsigned threads = 3;
  std::size_t chunk = 4096;
  std::size_t piece = 0;  // input written in pieces of this size (0: at once)
  int window_bits = 15;
  plim::hooks hooks{};
};

// The engine over the input.
Decoded onThreads(const Bytes& input, const Threads& run, plim::InflateStatus* status = nullptr) {
  Decoded d;
  plim::InflateSettings s;
  s.format = run.format;
  s.threads = run.threads;
  s.chunk = run.chunk;
  s.window_bits = run.window_bits;
  s.memory = run.hooks;
  plim::ParallelInflate* engine = nullptr;
  try {
    engine = plim::inflateCreate(s, {collect, &d.bytes});
    const std::size_t piece = run.piece != 0 ? run.piece : input.size() + 1;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      plim::inflateWrite(*engine, input.data() + at, std::min(piece, input.size() - at));
    }
    plim::inflateFinish(*engine);
    d.ok = true;
  } catch (const plim::InflateFailure& x) {
    d.code = static_cast<int>(x.outcome.code);
    d.message = x.outcome.message;
  }
  if (status != nullptr && engine != nullptr) *status = plim::inflateStatus(*engine);
  plim::inflateDestroy(engine);
  return d;
}

Bytes compressed(const Bytes& data, plim::format f, int level = 6, int window_bits = 15) {
  return plainBytes(
      plim::compress(byteView(data), {.format = f, .level = level, .window_bits = window_bits}));
}

// deflate() with a flush after every `every` bytes: tiny blocks, fixed
// codes, empty stored blocks.
Bytes flushedEvery(const Bytes& data, std::size_t every, int flush, int level = 6) {
  StreamRecord z{};
  EXPECT_EQ(deflateInit2(&z, level, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT), STATUS_OK);
  Bytes out(data.size() * 8 + 1024);
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  for (std::size_t at = 0; at < data.size(); at += every) {
    z.in_next = data.data() + at;
    z.in_left = static_cast<std::uint32_t>(std::min(every, data.size() - at));
    EXPECT_EQ(deflate(&z, flush), STATUS_OK);
  }
  z.in_left = 0;
  EXPECT_EQ(deflate(&z, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(z.out_total);
  deflateEnd(&z);
  return out;
}

Bytes text(std::size_t size, std::uint64_t seed) {
  Random rng(seed);
  static const char* words[] = {"chunk ", "block ", "thread ",  "window ", "symbol ", "the ",
                                "of ",    "and ",   "stream\n", "guess ",  "history "};
  Bytes out;
  while (out.size() < size) {
    const char* w = words[rng.between(0, 10)];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------

TEST(ParallelInflate, CorpusInEveryFormatOnTwoThreeAndEightThreads) {
  const auto files = corpusData(200000);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const plim::format f : kFormats) {
    for (const auto& file : files) {
      const Bytes packed = compressed(file.data, f);
      for (const unsigned threads : {2u, 3u, 8u}) {
        plim::InflateStatus status;
        const Decoded d = onThreads(
            packed, {.format = plim::format::automatic, .threads = threads, .chunk = 4096},
            &status);
        ASSERT_TRUE(d.ok) << file.name << " " << formatName(f) << " " << threads << ": " << d;
        ASSERT_TRUE(d.bytes == file.data) << file.name << " " << formatName(f) << " " << threads
                                          << ": " << firstDifference(d.bytes, file.data);
        // One chunk's worth goes to one decompressor.
        if (packed.size() > 4096 + 1024) {
          EXPECT_FALSE(status.single) << file.name;
        }
      }
    }
  }
}

// Streams that make guessing hard, each in pieces too.
TEST(ParallelInflate, StreamsThatMakeGuessingHard) {
  Random rng(11);
  const Bytes prose = text(300000, 3);
  const Bytes noise = rng.bytes(70000);
  Bytes periodic;
  const Bytes period = rng.bytes(32768);
  for (int i = 0; i < 8; ++i) periodic.insert(periodic.end(), period.begin(), period.end());
  // Compressed data, stored: it is full of false block headers.
  const Bytes inner = compressed(prose, plim::format::raw, 9);
  Bytes members;
  Bytes member_data;
  for (int i = 0; i < 300; ++i) {
    const Bytes part = i % 7 == 3 ? Bytes{} : text(40 + i * 13 % 700, 100 + i);
    const Bytes one = compressed(part, plim::format::gzip, 6);
    members.insert(members.end(), one.begin(), one.end());
    member_data.insert(member_data.end(), part.begin(), part.end());
  }
  struct Case {
    const char* name;
    Bytes stream;
    Bytes data;
    plim::format format;
    int window_bits;
  };
  const Bytes mixed = concat({prose, noise, prose, noise});
  std::vector<Case> cases = {
      {"false headers (stored compressed data)", compressed(inner, plim::format::raw, 0), inner,
       plim::format::raw, 15},
      {"stored blocks between coded ones", compressed(mixed, plim::format::gzip), mixed,
       plim::format::gzip, 15},
      {"fixed-code blocks",
       flushedEvery(Bytes(prose.begin(), prose.begin() + 60000), 5, FLUSH_PARTIAL),
       Bytes(prose.begin(), prose.begin() + 60000), plim::format::raw, 15},
      {"sync-flushed 1-byte blocks",
       flushedEvery(Bytes(prose.begin(), prose.begin() + 20000), 1, FLUSH_SYNC),
       Bytes(prose.begin(), prose.begin() + 20000), plim::format::raw, 15},
      {"full flushes", flushedEvery(prose, 3000, FLUSH_FULL), prose, plim::format::raw, 15},
      {"maximal distances", compressed(periodic, plim::format::wrapped, 9), periodic,
       plim::format::wrapped, 15},
      {"window 2^9", compressed(prose, plim::format::raw, 6, 9), prose, plim::format::raw, 9},
      {"window 2^9 read with 2^15", compressed(prose, plim::format::wrapped, 6, 9), prose,
       plim::format::wrapped, 15},
      {"many small and empty members", members, member_data, plim::format::gzip, 15},
      {"one empty member", compressed({}, plim::format::gzip), {}, plim::format::gzip, 15},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {2u, 8u}) {
      for (const std::size_t piece : {std::size_t{0}, std::size_t{777}}) {
        const Decoded d = onThreads(c.stream, {.format = c.format,
                                               .threads = threads,
                                               .chunk = 2048,
                                               .piece = piece,
                                               .window_bits = c.window_bits});
        ASSERT_TRUE(d.ok) << c.name << " " << threads << " " << piece << ": " << d;
        ASSERT_TRUE(d.bytes == c.data)
            << c.name << " " << threads << " " << piece << ": " << firstDifference(d.bytes, c.data);
      }
    }
  }
}

// Damage: every truncation and every single-bit corruption (every third
// under the sanitizers) of small streams of several chunks, in each
// format, a gzip one of two members: the same bytes delivered before the
// failure, and the same failure and text, as one thread.
TEST(ParallelInflate, DamagedStreamsFailAsOneThreadDoes) {
  // Words and numbers: about two bits of output per bit of input.
  auto sample = [](std::size_t size, std::uint64_t seed) {
    Random rng(seed);
    Bytes out = text(size, seed);
    for (std::size_t i = 0; i < out.size(); i += 5)
      out[i] = static_cast<unsigned char>('0' + rng.between(0, 9));
    return out;
  };
  const Bytes one = sample(2600, 21);
  const Bytes two = sample(2000, 22);
  struct Case {
    const char* name;
    Bytes stream;
    plim::format format;
  };
  const std::vector<Case> cases = {
      {"gzip", concat({compressed(one, plim::format::gzip), compressed(two, plim::format::gzip)}),
       plim::format::gzip},
      {"wrapped", compressed(concat({one, two}), plim::format::wrapped), plim::format::wrapped},
      {"raw", compressed(concat({one, two}), plim::format::raw), plim::format::raw},
  };
  // The gzip stream at every bit; the others at every seventh (every
  // third and twenty-first under the sanitizers and under an emulator).
  const std::size_t step = kSanitized || kEmulated ? 3 : 1;
  if (kEmulated) std::cout << "note: every third cut and bit only, under an emulator\n";
  for (const Case& c : cases) {
    // Blocks the C allocator hands out as they are: most of an engine's
    // memory is never touched by a stream this small.
    const Threads run{.format = c.format, .threads = 2, .chunk = 256, .hooks = plainHooks()};
    const std::size_t bit_step = (c.format == plim::format::gzip ? 1 : 7) * step;
    ASSERT_GT(c.stream.size(), 4 * run.chunk) << c.name;
    for (std::size_t cut = 0; cut < c.stream.size(); cut += step) {
      const Bytes cut_short(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut));
      const Decoded want = oneThread(cut_short, c.format);
      const Decoded got = onThreads(cut_short, run);
      ASSERT_EQ(got, want) << c.name << " cut at " << cut;
    }
    for (std::size_t bit = 0; bit < 8 * c.stream.size(); bit += bit_step) {
      Bytes damaged = c.stream;
      damaged[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      const Decoded want = oneThread(damaged, c.format);
      const Decoded got = onThreads(damaged, run);
      ASSERT_EQ(got, want) << c.name << " bit " << bit << " flipped";
    }
  }
}

// The corpus end to end, repeated to at least `size` bytes.
Bytes corpusRepeated(std::size_t size) {
  Bytes all;
  for (const auto& f : corpusData(SIZE_MAX)) all.insert(all.end(), f.data.begin(), f.data.end());
  if (all.empty()) all = text(size, 5);
  Bytes out;
  while (out.size() < size) out.insert(out.end(), all.begin(), all.end());
  return out;
}

// The one-call functions with `threads`: the bytes of one thread, and its
// failures with their texts: a limit inside the data, a truncated and a
// damaged stream, a bad trailer, bytes after the end, no room.
TEST(ParallelOneCall, SameResultsAsOneThread) {
  // Under the sanitizers a quarter: still several chunks.
  const Bytes data = corpusRepeated(kSanitized ? 6 << 18 : 6 << 20);
  for (const plim::format f : kFormats) {
    const Bytes packed = compressed(data, f);
    Bytes damaged = packed;
    damaged[damaged.size() * 3 / 4] ^= 0x10;
    Bytes bad_trailer = packed;
    bad_trailer[bad_trailer.size() - 5] ^= 1;
    const Bytes truncated(packed.begin(), packed.end() - 100);
    const Bytes trailing = concat({packed, Bytes{1, 2, 3}});
    struct Case {
      const char* name;
      const Bytes* input;
      std::uint64_t limit;
    };
    const std::uint64_t all = UINT64_MAX;
    const Case cases[] = {{"whole", &packed, all},        {"limited", &packed, data.size() / 2},
                          {"damaged", &damaged, all},     {"bad trailer", &bad_trailer, all},
                          {"truncated", &truncated, all}, {"trailing", &trailing, all}};
    for (const Case& c : cases) {
      const auto one =
          plim::decompress(byteView(*c.input), {.format = f, .limit = c.limit}, std::nothrow);
      for (const unsigned threads : {0u, 4u}) {
        const auto many = plim::decompress(
            byteView(*c.input), {.format = f, .limit = c.limit, .threads = threads}, std::nothrow);
        const std::string where = formatName(f) + " " + c.name + " " + std::to_string(threads);
        ASSERT_EQ(many.has_value(), one.has_value()) << where << ": " << many.message();
        if (one) {
          ASSERT_TRUE(*many == *one) << where;
        } else {
          EXPECT_EQ(many.error(), one.error()) << where;
          EXPECT_STREQ(many.message(), one.message()) << where;
        }
        // Into a buffer that takes the data, which the workers fill in place.
        std::vector<std::byte> room(data.size() + 16);
        std::vector<std::byte> room_one(room.size());
        const auto into_one = plim::decompress_into(byteView(*c.input), room_one,
                                                    {.format = f, .limit = c.limit}, std::nothrow);
        const auto into = plim::decompress_into(byteView(*c.input), room,
                                                {.format = f, .limit = c.limit, .threads = threads},
                                                std::nothrow);
        ASSERT_EQ(into.has_value(), into_one.has_value()) << where << ": " << into.message();
        if (into_one) {
          ASSERT_EQ(*into, *into_one) << where;
          ASSERT_TRUE(std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*into),
                                 room_one.begin()))
              << where;
        } else {
          EXPECT_EQ(into.error(), into_one.error()) << where;
          EXPECT_STREQ(into.message(), into_one.message()) << where;
        }
      }
    }
    // Into a buffer: exactly the size, and one byte short.
    std::vector<std::byte> room(data.size());
    const auto fits = plim::decompress_into(byteView(packed), room, {.threads = 4}, std::nothrow);
    ASSERT_TRUE(fits) << fits.message();
    EXPECT_EQ(*fits, data.size());
    EXPECT_TRUE(plainBytes(room) == data);
    room.pop_back();
    const auto short_one = plim::decompress_into(byteView(packed), room, {}, std::nothrow);
    const auto short_many =
        plim::decompress_into(byteView(packed), room, {.threads = 4}, std::nothrow);
    ASSERT_FALSE(short_many);
    EXPECT_EQ(short_many.error(), short_one.error());
    EXPECT_STREQ(short_many.message(), short_one.message());
  }
}

// The decompressing stream with `threads`: the bytes, the first header, and
// the failure of one thread for a damaged file; destroyed half-way it
// leaves no thread and no memory behind.
TEST(ParallelStreams, ReadOnThreadsAndDestroyedMidWay) {
  const Bytes data = corpusRepeated(10 << 20);
  const Bytes packed = plainBytes(plim::compress(byteView(data), {.name = "corpus"}));
  const std::string file(reinterpret_cast<const char*>(packed.data()), packed.size());
  {
    std::istringstream source(file);
    plim::decompress_istream in(source, {.threads = 4}, 1000);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(in.bad()) << in.message();
    EXPECT_TRUE(Bytes(back.begin(), back.end()) == data);
    EXPECT_EQ(in.header().name, "corpus");
    EXPECT_EQ(in.rdbuf()->total_out(), data.size());
    EXPECT_EQ(in.rdbuf()->total_in(), packed.size());
  }
  {
    std::string damaged = file;
    damaged[damaged.size() / 2] ^= 0x40;
    auto readAll = [](std::istream& in) {
      std::vector<char> buffer(1 << 16);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    };
    std::istringstream one_source(damaged);
    plim::decompress_istream one(one_source);
    readAll(one);
    std::istringstream many_source(damaged);
    plim::decompress_istream many(many_source, {.threads = 3});
    readAll(many);
    EXPECT_TRUE(one.bad());
    EXPECT_TRUE(many.bad());
    EXPECT_STREQ(many.message(), one.message());
    EXPECT_EQ(many.error(), one.error());
  }
  AuditedAllocator audited;
  const std::size_t threads_before = threadCount();
  {
    std::istringstream source(file);
    plim::decompress_istream in(source, {.threads = 4, .hooks = auditedHooks(audited)});
    std::vector<char> some(data.size() / 2);
    in.read(some.data(), static_cast<std::streamsize>(some.size()));
    EXPECT_TRUE(Bytes(some.begin(), some.end()) ==
                Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(some.size())));
    if (kThreadsCounted) {
      EXPECT_GT(threadCount(), threads_before);
    }
  }
  EXPECT_EQ(audited.live(), 0u);
  EXPECT_EQ(audited.badFrees(), 0);
  EXPECT_LE(threadCountSettled(threads_before), threads_before);
}

// An allocation that fails, at every request the engine makes over a
// stream of several chunks: memory_error (or, past the last request, the
// data), and nothing left allocated or running.
TEST(ParallelInflate, AllocationFailureAtEveryRequest) {
  const Bytes data = text(40000, 8);
  const Bytes packed = compressed(data, plim::format::gzip);
  int requests = 0;
  {
    AuditedAllocator counting;
    const Decoded d = onThreads(packed, {.format = plim::format::gzip,
                                         .threads = 2,
                                         .chunk = 1024,
                                         .hooks = auditedHooks(counting)});
    ASSERT_TRUE(d.ok) << d;
    requests = counting.requests();
    // Within the bound the engine states for its settings.
    plim::InflateSettings s;
    s.threads = 2;
    s.chunk = 1024;
    EXPECT_LE(counting.peakBytes(), plim::inflateMemory(s));
  }
  ASSERT_GT(requests, 10);
  const std::size_t threads_before = threadCount();
  for (int k = 1; k <= requests; ++k) {
    AuditedAllocator audited(k);
    const Decoded d = onThreads(packed, {.format = plim::format::gzip,
                                         .threads = 2,
                                         .chunk = 1024,
                                         .hooks = auditedHooks(audited)});
    if (!d.ok) {
      EXPECT_EQ(d.code, static_cast<int>(plim::errc::memory_error)) << k << ": " << d;
      EXPECT_EQ(d.message, "insufficient memory") << k;
    } else {
      EXPECT_TRUE(d.bytes == data) << k;
    }
    EXPECT_EQ(audited.live(), 0u) << k;
    EXPECT_EQ(audited.badFrees(), 0) << k;
  }
  EXPECT_LE(threadCountSettled(threads_before), threads_before);
}

// What the command needs: the members of a gzip file read to the end of
// the last one, what follows reported (nothing, zero bytes, other data)
// instead of failing, the first header by the first output, the input
// consumed and the CRC-32 of the output; on threads and, for a small file,
// by one decompressor.
TEST(ParallelInflate, MembersThenWhatFollowsAsTheCommandReadsThem) {
  const Bytes one = text(90000, 31);
  const Bytes two = text(70000, 32);
  const Bytes members = concat({plainBytes(plim::compress(byteView(one), {.name = "first"})),
                                compressed(two, plim::format::gzip)});
  const Bytes data = concat({one, two});
  const std::uint32_t crc = crc32(0, data.data(), static_cast<std::uint32_t>(data.size()));
  struct Case {
    Bytes after;
    plim::InflateTrailing trailing;
  };
  const Case cases[] = {{{}, plim::InflateTrailing::none},
                        {Bytes(700, 0), plim::InflateTrailing::zeros},
                        {Bytes{0, 0, 7, 0}, plim::InflateTrailing::data},
                        {Bytes{0x1F, 0x00, 0x1F}, plim::InflateTrailing::data},
                        {Bytes{0x1F}, plim::InflateTrailing::data}};
  for (const std::size_t chunk : {std::size_t{2048}, std::size_t{1} << 20}) {
    for (const Case& c : cases) {
      const Bytes file = concat({members, c.after});
      struct Seen {
        Bytes bytes;
        std::string name;
        bool header_first = false;
        plim::ParallelInflate* engine = nullptr;
      } seen;
      plim::InflateSettings s;
      s.format = plim::format::gzip;
      s.stop_at_trailing = true;
      s.threads = 3;
      s.chunk = chunk;
      auto sink = [](void* context, const unsigned char* bytes, std::size_t size) {
        auto& v = *static_cast<Seen*>(context);
        if (v.bytes.empty()) {
          plim::gzip_header h;
          v.header_first = plim::inflateFirstHeader(*v.engine, &h);
          v.name = std::string(h.name);
        }
        v.bytes.insert(v.bytes.end(), bytes, bytes + size);
      };
      seen.engine = plim::inflateCreate(s, {sink, &seen});
      for (std::size_t at = 0; at < file.size(); at += 5000) {
        plim::inflateWrite(*seen.engine, file.data() + at,
                           std::min<std::size_t>(5000, file.size() - at));
      }
      plim::inflateFinish(*seen.engine);
      const plim::InflateStatus status = plim::inflateStatus(*seen.engine);
      plim::inflateDestroy(seen.engine);
      const std::string where = std::to_string(chunk) + " " + std::to_string(c.after.size());
      EXPECT_TRUE(seen.bytes == data) << where;
      EXPECT_TRUE(seen.header_first) << where;
      EXPECT_EQ(seen.name, "first") << where;
      EXPECT_TRUE(status.ended) << where;
      EXPECT_EQ(status.trailing, c.trailing) << where;
      EXPECT_EQ(status.crc, crc) << where;
      EXPECT_EQ(status.total_out, data.size()) << where;
      if (!status.single) {
        EXPECT_EQ(status.consumed, members.size()) << where;
      }
    }
  }
}

// The end of the input anywhere relative to the chunks and their pages:
// a large member and a small last one, written whole before the end is
// known, for every chunk size in a range.  The last chunk may hold
// nothing but the stream's end, where the previous chunk's decoding
// stopped: it is decoded even so, to see the stream end there.
TEST(ParallelInflate, TheEndOfTheInputAtAPageEnd) {
  const Bytes one = text(30000, 41);
  const Bytes two = text(300, 42);
  const Bytes file =
      concat({compressed(one, plim::format::gzip), compressed(two, plim::format::gzip)});
  const Bytes data = concat({one, two});
  for (std::size_t chunk = 256; chunk <= 1400; ++chunk) {
    const Decoded d = onThreads(
        file, {.format = plim::format::gzip, .threads = 2, .chunk = chunk, .hooks = plainHooks()});
    ASSERT_TRUE(d.ok) << chunk << ": " << d;
    ASSERT_TRUE(d.bytes == data) << chunk;
  }
}

}  // namespace
