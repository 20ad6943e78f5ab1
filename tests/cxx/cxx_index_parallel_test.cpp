// The parallel decoder with an index: recording on any number of threads
// gives the index one thread records, and decoding with an index starts
// every chunk at a point, guessing nothing, to the same bytes; an index
// whose points do not hold costs time, never bytes.  The engine itself
// with short chunks, so that small files cross many chunk boundaries;
// and the one-call functions with `threads`.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cxx/index_core.h"
#include "cxx_test_bytes.h"
#include "parallel/parallel_inflate.h"
#include "plim_index.hpp"
#include "test_support.h"

namespace {

using namespace plim_test;

void collect(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + size);
}

struct Run {
  unsigned threads = 3;
  std::size_t chunk = 8192;
  std::size_t piece = 0;  // input written in pieces of this size (0: at once)
  const plim::gzip_index* index = nullptr;
  plim::gzip_index* record = nullptr;
};

// The engine over the file; its output, and its counts in *status.
Bytes onThreads(const Bytes& file, const Run& run, plim::InflateStatus* status = nullptr) {
  Bytes out;
  plim::InflateSettings s;
  s.format = plim::format::gzip;
  s.threads = run.threads;
  s.chunk = run.chunk;
  if (run.index != nullptr) s.index = plim::detail::index_access::core(*run.index);
  std::unique_ptr<plim::IndexRecorder> recorder;
  if (run.record != nullptr) {
    recorder =
        std::make_unique<plim::IndexRecorder>(*plim::detail::index_access::core(*run.record));
    s.recorder = recorder.get();
  }
  plim::ParallelInflate* engine = plim::inflateCreate(s, {collect, &out});
  try {
    if (run.piece == 0) {
      plim::inflateWhole(*engine, file.data(), file.size());
    } else {
      for (std::size_t at = 0; at < file.size(); at += run.piece) {
        plim::inflateWrite(*engine, file.data() + at, std::min(run.piece, file.size() - at));
      }
      plim::inflateFinish(*engine);
    }
  } catch (...) {
    plim::inflateDestroy(engine);
    throw;
  }
  if (status != nullptr) *status = plim::inflateStatus(*engine);
  plim::inflateDestroy(engine);
  return out;
}

struct File {
  std::string name;
  Bytes data;
  Bytes file;
};

std::vector<File> files() {
  const Bytes text = corpusSample(kSanitized ? 150000 : 600000);
  std::vector<File> all;
  auto add = [&](std::string name, const Bytes& data, std::vector<plim::compress_options> settings,
                 std::size_t members) {
    File f{std::move(name), data, {}};
    for (std::size_t i = 0; i < members; ++i) {
      const std::size_t from = data.size() * i / members;
      const std::size_t to = data.size() * (i + 1) / members;
      const Bytes packed = plainBytes(
          plim::compress(byteView(data).subspan(from, to - from), settings[i % settings.size()]));
      f.file.insert(f.file.end(), packed.begin(), packed.end());
    }
    all.push_back(std::move(f));
  };
  add("one member", text, {{.level = 6, .memory_level = 2}}, 1);
  add("members", text, {{.level = 1, .memory_level = 1}, {.level = 9}, {.level = 0}}, 7);
  add("small window", text, {{.level = 6, .window_bits = 9, .memory_level = 1}}, 2);
  add("many members", Bytes(text.begin(), text.begin() + 200000), {{.level = 4}}, 60);
  return all;
}

TEST(IndexParallel, RecordingOnThreadsGivesTheIndexOfOneThread) {
  for (const File& f : files()) {
    SCOPED_TRACE(f.name);
    // The files under the sanitizers are a quarter the size: as many
    // points from them.
    const std::uint64_t spacing = kSanitized ? 2500 : 10000;
    plim::gzip_index one(spacing);
    ASSERT_EQ(plainBytes(plim::decompress(byteView(f.file), {.record = &one})), f.data);
    ASSERT_TRUE(one.complete());
    ASSERT_GT(one.size(), 10u);
    for (unsigned threads : {2u, 3u, 8u}) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{5000}}) {
        SCOPED_TRACE(threads);
        SCOPED_TRACE(piece);
        plim::gzip_index many(spacing);
        plim::InflateStatus status;
        EXPECT_EQ(onThreads(f.file, {.threads = threads, .piece = piece, .record = &many}, &status),
                  f.data);
        EXPECT_FALSE(status.single);
        ASSERT_TRUE(many.complete());
        EXPECT_TRUE(many == one);
      }
    }
  }
}

TEST(IndexParallel, DecodingWithAnIndexStartsEveryChunkAtAPoint) {
  for (const File& f : files()) {
    SCOPED_TRACE(f.name);
    // Points closer than the chunks: one in each.
    const plim::gzip_index index = plim::gzip_index::build(byteView(f.file), {.spacing = 2000});
    for (unsigned threads : {2u, 5u}) {
      plim::InflateStatus without;
      plim::InflateStatus with;
      EXPECT_EQ(onThreads(f.file, {.threads = threads}), f.data);
      onThreads(f.file, {.threads = threads}, &without);
      EXPECT_EQ(onThreads(f.file, {.threads = threads, .index = &index}, &with), f.data);
      // (Stored blocks longer than a chunk leave chunks without a
      // point, which guess.)
      if (f.name != "members") {
        EXPECT_EQ(with.guessed, 0u);
        EXPECT_EQ(with.wide_symbols, 0u);
        EXPECT_GE(with.confirmed + 1, without.guessed);
      }
      EXPECT_EQ(with.redone, 0u);
      EXPECT_FALSE(with.single);
      // Recording while using one gives the same index again.
      plim::gzip_index again(2000);
      EXPECT_EQ(onThreads(f.file, {.threads = threads, .index = &index, .record = &again}), f.data);
      again.trim(byteView(f.file));
      EXPECT_TRUE(again == index);
    }
  }
}

// Points that are not the data's (another offset, a window byte changed,
// another position) are found out where the chunk before arrives, and
// the chunk is decoded again: the same bytes.
TEST(IndexParallel, PointsThatDoNotHoldCostTimeNotBytes) {
  const File f = files()[1];
  for (int fault = 0; fault < 3; ++fault) {
    SCOPED_TRACE(fault);
    plim::gzip_index index = plim::gzip_index::build(byteView(f.file), {.spacing = 2000});
    plim::detail::gzip_index_core& core = *plim::detail::index_access::core(index);
    for (std::size_t i = 1; i < core.points.size(); i += 2) {
      plim::IndexPoint& p = core.points[i];
      if (fault == 0) p.out += 1;
      if (fault == 1 && p.runs != 0) core.bytes[p.first_byte] ^= 0x20;
      if (fault == 2 && !p.member) p.bit += 1;
    }
    plim::InflateStatus status;
    EXPECT_EQ(onThreads(f.file, {.threads = 3, .index = &index}, &status), f.data);
    EXPECT_GT(status.redone, 0u);
  }
}

TEST(IndexParallel, OneCallFunctionsOnThreadsUseAndRecordIndexes) {
  const Bytes data = corpusSample(kSanitized ? 1200000 : 3000000);
  Bytes file;
  for (int i = 0; i < 3; ++i) {
    const std::size_t from = data.size() * static_cast<std::size_t>(i) / 3;
    const std::size_t to = data.size() * static_cast<std::size_t>(i + 1) / 3;
    const Bytes packed = plainBytes(
        plim::compress(byteView(data).subspan(from, to - from), {.level = 6, .memory_level = 3}));
    file.insert(file.end(), packed.begin(), packed.end());
  }
  plim::gzip_index one(1 << 16);
  ASSERT_EQ(plainBytes(plim::decompress(byteView(file), {.record = &one})), data);
  plim::gzip_index many(1 << 16);
  ASSERT_EQ(plainBytes(plim::decompress(byteView(file), {.threads = 4, .record = &many})), data);
  EXPECT_TRUE(many == one);
  std::vector<std::byte> out(data.size());
  plim::gzip_index into(1 << 16);
  plim::decompress_into(byteView(file), out, {.threads = 3, .record = &into});
  EXPECT_TRUE(into == one);
  EXPECT_EQ(plainBytes(plim::decompress(byteView(file), {.threads = 4, .index = &one})), data);
  EXPECT_EQ(plim::decompress_into(byteView(file), out, {.threads = 4, .index = &one}), data.size());
  EXPECT_EQ(plainBytes(out), data);
  // The index of other data is refused before anything is decoded.
  Bytes other = file;
  other[other.size() / 2] ^= 1;
  other[20] ^= 1;
  const auto r = plim::decompress(byteView(other), {.threads = 4, .index = &one}, std::nothrow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  EXPECT_NE(std::string(r.message()).find("another file"), std::string::npos);
}

}  // namespace
