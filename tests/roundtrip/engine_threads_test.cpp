// Streams in many threads at once: each thread compresses its own data with
// its own settings, decompresses it again, and writes and reads a gzip file
// of its own, all released together from a barrier.  Separate records share
// nothing but the process-wide tables, so every thread must get exactly its
// own data back; under ThreadSanitizer any shared state touched without
// order shows as a race.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;

Bytes threadData(int t) {
  plim_test::Random rng(0x7E11 + static_cast<std::uint64_t>(t));
  // Words from a small alphabet, with long repeats: literals, short and
  // far matches.
  Bytes data;
  while (data.size() < 40000) {
    if (data.size() > 300 && rng.between(0, 3) == 0) {
      const std::size_t from = rng.between(0, static_cast<std::uint32_t>(data.size() - 200));
      data.insert(data.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                  data.begin() + static_cast<std::ptrdiff_t>(from + rng.between(3, 200)));
    } else {
      data.push_back(static_cast<unsigned char>("threads, "[rng.between(0, 8)]));
    }
  }
  return data;
}

// Compresses in 1000-byte pieces into 777-byte outputs, then decompresses
// in 333-byte pieces; an empty result on any failure.
Bytes roundTrip(const Bytes& data, int level, int window_bits, int strategy) {
  StreamRecord c{};
  if (deflateInit2(&c, level, METHOD_DEFLATED, window_bits, 8, strategy) != STATUS_OK) return {};
  Bytes packed;
  unsigned char out[777];
  int status = STATUS_OK;
  for (std::size_t at = 0; status != STATUS_STREAM_END;) {
    const std::size_t n = std::min<std::size_t>(1000, data.size() - at);
    c.in_next = data.data() + at;
    c.in_left = static_cast<std::uint32_t>(n);
    at += n;
    const int flush = at == data.size() ? FLUSH_FINISH : FLUSH_NONE;
    do {
      c.out_next = out;
      c.out_left = sizeof out;
      status = deflate(&c, flush);
      packed.insert(packed.end(), out, out + (sizeof out - c.out_left));
    } while (c.out_left == 0 && status == STATUS_OK);
    if (status < 0) break;
  }
  deflateEnd(&c);
  if (status != STATUS_STREAM_END) return {};

  StreamRecord d{};
  if (inflateInit2(&d, window_bits) != STATUS_OK) return {};
  Bytes back;
  unsigned char piece[333];
  d.in_next = packed.data();
  d.in_left = static_cast<std::uint32_t>(packed.size());
  do {
    d.out_next = piece;
    d.out_left = sizeof piece;
    status = inflate(&d, FLUSH_NONE);
    back.insert(back.end(), piece, piece + (sizeof piece - d.out_left));
  } while (status == STATUS_OK);
  inflateEnd(&d);
  return status == STATUS_STREAM_END ? back : Bytes{};
}

Bytes gzipRoundTrip(const Bytes& data, const std::string& path, int level) {
  const char mode[] = {'w', 'b', static_cast<char>('0' + level), '\0'};
  CompressedFile* w = gzopen(path.c_str(), mode);
  if (w == nullptr) return {};
  const bool written = gzwrite(w, data.data(), static_cast<std::uint32_t>(data.size())) ==
                       static_cast<int>(data.size());
  if (gzclose(w) != STATUS_OK || !written) return {};
  CompressedFile* r = gzopen(path.c_str(), "rb");
  if (r == nullptr) return {};
  Bytes back(data.size() + 1);
  const int n = gzread(r, back.data(), static_cast<std::uint32_t>(back.size()));
  if (gzclose(r) != STATUS_OK || n < 0) return {};
  back.resize(static_cast<std::size_t>(n));
  return back;
}

TEST(EngineThreads, ConcurrentStreamsAndFilesKeepTheirOwnData) {
  constexpr int THREADS = 12;
  plim_test::TempDir dir;
  std::vector<Bytes> data;
  std::vector<std::string> paths;
  for (int t = 0; t < THREADS; ++t) {
    data.push_back(threadData(t));
    char name[16];
    std::snprintf(name, sizeof name, "t%d.gz", t);
    paths.push_back(dir.file(name).string());
  }
  std::vector<Bytes> raw(THREADS), wrapped(THREADS), gzipped(THREADS);
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const int level = t % 10;
      const int strategy = t % 3;
      start.arrive_and_wait();
      raw[t] = roundTrip(data[t], level, -(8 + t % 8), strategy);
      wrapped[t] = roundTrip(data[t], 9 - level, 15 - t % 8, 2 - strategy);
      gzipped[t] = gzipRoundTrip(data[t], paths[t], level);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_TRUE(raw[t] == data[t]) << "thread " << t << ", raw";
    EXPECT_TRUE(wrapped[t] == data[t]) << "thread " << t << ", wrapped";
    EXPECT_TRUE(gzipped[t] == data[t]) << "thread " << t << ", gzip file";
  }
}

}  // namespace
