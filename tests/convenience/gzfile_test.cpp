// gzip files through gzopen/gzdopen, gzread, gzwrite, gzflush, gzclose and
// gzerror.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0  // no text mode to leave
#endif

#include <cstring>
#include <string>

#include "gzfile_test_support.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;
using plim_test::gzipMember;
using plim_test::gzipTrailer;
using plim_test::gzReadAll;
using plim_test::readFile;
using plim_test::TempDir;
using plim_test::writeFile;

Bytes textOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes sampleData(std::size_t n, std::uint64_t seed = 11) {
  plim_test::Random rng(seed);
  Bytes data(n);
  for (auto& b : data) b = static_cast<unsigned char>("plim gzip "[rng.between(0, 9)]);
  return data;
}

void writeGz(const std::filesystem::path& path, const char* mode, const Bytes& data) {
  CompressedFile* f = gzopen(path.c_str(), mode);
  ASSERT_NE(f, nullptr) << mode;
  std::size_t at = 0;
  while (at < data.size()) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - at, 10000));
    ASSERT_EQ(gzwrite(f, data.data() + at, n), static_cast<int>(n));
    at += n;
  }
  ASSERT_EQ(gzclose(f), STATUS_OK);
}

Bytes readGz(const std::filesystem::path& path, std::uint32_t chunk, int* last = nullptr,
             int* close_status = nullptr) {
  CompressedFile* f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  Bytes out = gzReadAll(f, chunk, last);
  const int status = gzclose(f);
  if (close_status != nullptr) *close_status = status;
  return out;
}

TEST(GzWrite, HeaderTrailerAndLevelsRoundTrip) {
  TempDir dir;
  const Bytes data = sampleData(70000);
  std::size_t stored_size = 0, best_size = 0, default_size = 0;
  for (const char* mode :
       {"wb0", "wb1", "wb2", "wb3", "wb4", "wb5", "wb6", "wb7", "wb8", "wb9", "wb", "w"}) {
    const auto path = dir.file(std::string("out-") + mode + ".gz");
    writeGz(path, mode, data);
    const Bytes file = readFile(path);
    const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b};
    ASSERT_GE(file.size(), 18u);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin())) << mode;
    const Bytes trailer = gzipTrailer(data);
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), file.end() - 8)) << mode;
    for (std::uint32_t chunk : {1u, 1000u, 1u << 20}) {
      if (chunk == 1 && std::string(mode) != "wb6") continue;  // one byte at a time once
      int last = 99;
      EXPECT_EQ(readGz(path, chunk, &last), data) << mode << " in reads of " << chunk;
      EXPECT_EQ(last, 0);
    }
    if (std::string(mode) == "wb0") stored_size = file.size();
    if (std::string(mode) == "wb9") best_size = file.size();
    if (std::string(mode) == "wb") default_size = file.size();
  }
  EXPECT_GT(stored_size, data.size());  // stored: no compression at all
  EXPECT_LT(best_size, data.size() / 2);
  EXPECT_LE(best_size, default_size);
}

TEST(GzOpen, ModesWithoutAccessOrTooLongTouchNothing) {
  TempDir dir;
  const auto path = dir.file("never");
  const std::string long_mode = "w" + std::string(100, 'b');
  for (const char* mode : {"b", "9", "", long_mode.c_str()}) {
    EXPECT_EQ(gzopen(path.c_str(), mode), nullptr) << mode;
    EXPECT_FALSE(std::filesystem::exists(path)) << mode;
  }
  EXPECT_EQ(gzopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(gzopen(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(gzdopen(-1, "rb"), nullptr);
  // A mode that just fits (79 characters and the terminator) is taken.
  const std::string fits = "w" + std::string(78, 'b');
  CompressedFile* f = gzopen(path.c_str(), fits.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gzclose(f), STATUS_OK);
}

TEST(GzOpen, LastAccessLetterWins) {
  TempDir dir;
  const auto path = dir.file("x.gz");
  writeGz(path, "wb", textOf("hello"));
  // "wr" is a reading handle and "rw" a writing one, while stdio gets the
  // letters unchanged (and goes by the first).
  unsigned char byte;
  CompressedFile* r = gzopen(path.c_str(), "wr");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(gzwrite(r, "x", 1), STATUS_STREAM_ERROR);
  EXPECT_NE(gzread(r, &byte, 1), STATUS_STREAM_ERROR);
  gzclose(r);
  writeGz(path, "wb", textOf("hello"));
  CompressedFile* w = gzopen(path.c_str(), "rw");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(gzread(w, &byte, 1), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzwrite(w, "x", 1), 1);
  gzclose(w);
}

TEST(GzRead, EmptyAndPlainFilesPassThrough) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes content;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one", {0x1f}},
      {"hello", textOf("hello")},
      {"magic-then-zero", {0x1f, 0x00, 'a', 'b'}},
      {"other", {0x8b, 0x1f}},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    writeFile(path, c.content);
    for (std::uint32_t chunk : {1u, 3u, 4096u}) {
      int last = 99, close_status = 99;
      EXPECT_EQ(readGz(path, chunk, &last, &close_status), c.content) << c.name;
      EXPECT_EQ(last, 0) << c.name;
      EXPECT_EQ(close_status, STATUS_OK) << c.name;
    }
  }
  CompressedFile* f = gzopen(dir.file("empty").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  int status = 0;
  unsigned char byte;
  EXPECT_EQ(gzread(f, &byte, 1), 0);
  const std::string text = gzerror(f, &status);
  EXPECT_EQ(status, STATUS_STREAM_END);
  EXPECT_EQ(text, dir.file("empty").string() + ": stream end");
  gzclose(f);
}

TEST(GzRead, MembersAndTrailingDataInOneCall) {
  TempDir dir;
  const Bytes a = sampleData(5000, 1), b = sampleData(300, 2);
  Bytes two = gzipMember(a);
  const Bytes second = gzipMember(b);
  two.insert(two.end(), second.begin(), second.end());
  writeFile(dir.file("two.gz"), two);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());

  CompressedFile* f = gzopen(dir.file("two.gz").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes buffer(both.size() + 100);
  EXPECT_EQ(gzread(f, buffer.data(), static_cast<std::uint32_t>(buffer.size())),
            static_cast<int>(both.size()));
  buffer.resize(both.size());
  EXPECT_EQ(buffer, both);
  EXPECT_EQ(gzread(f, buffer.data(), 10), 0);
  EXPECT_EQ(gzclose(f), STATUS_OK);

  Bytes tail = gzipMember(a);
  const Bytes junk = textOf("not a member");
  tail.insert(tail.end(), junk.begin(), junk.end());
  writeFile(dir.file("tail.gz"), tail);
  Bytes expected = a;
  expected.insert(expected.end(), junk.begin(), junk.end());
  EXPECT_EQ(readGz(dir.file("tail.gz"), 777), expected);
}

// The magic bytes of what follows a member split across two loads of the
// input buffer: the first byte last in one load, the second first in the
// next.  Whether they start a member or not, nothing may be lost.
TEST(GzRead, MagicSplitAcrossBufferLoads) {
  TempDir dir;
  // A stored member whose size puts its end at offset 4095 of the file.
  Bytes data;
  Bytes member;
  for (std::size_t n = 4000; n < 4100; ++n) {
    data = sampleData(n, 5);
    StreamRecord s{};
    ASSERT_EQ(deflateInit2_(&s, 0, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT, VERSION_STRING,
                            STREAM_RECORD_SIZE),
              STATUS_OK);
    Bytes body(n + 100);
    s.in_next = data.data();
    s.in_left = static_cast<std::uint32_t>(n);
    s.out_next = body.data();
    s.out_left = static_cast<std::uint32_t>(body.size());
    ASSERT_EQ(deflate(&s, FLUSH_FINISH), STATUS_STREAM_END);
    body.resize(s.out_total);
    deflateEnd(&s);
    member = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0x0b};
    member.insert(member.end(), body.begin(), body.end());
    const Bytes trailer = gzipTrailer(data);
    member.insert(member.end(), trailer.begin(), trailer.end());
    if (member.size() == 4095) break;
  }
  ASSERT_EQ(member.size(), 4095u);

  Bytes plain = member;
  const Bytes junk = {0x1f, 0x00, 'z', 'z'};
  plain.insert(plain.end(), junk.begin(), junk.end());
  writeFile(dir.file("plain.gz"), plain);
  Bytes expected = data;
  expected.insert(expected.end(), junk.begin(), junk.end());
  EXPECT_EQ(readGz(dir.file("plain.gz"), 100000), expected);

  const Bytes more = sampleData(999, 6);
  Bytes two = member;
  const Bytes second = gzipMember(more);
  two.insert(two.end(), second.begin(), second.end());
  writeFile(dir.file("two.gz"), two);
  expected = data;
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(readGz(dir.file("two.gz"), 100000), expected);
}

TEST(GzRead, OptionalHeaderFieldsAreSkipped) {
  TempDir dir;
  const Bytes data = sampleData(2000);
  // FEXTRA of 258 bytes (length bytes 0x02 0x01), then FNAME, FCOMMENT and
  // FHCRC, in that order.
  std::string header("\x1f\x8b\x08\x1e\x01\x02\x03\x04\x00\x03\x02\x01", 12);
  header += std::string(258, '\xEE');
  header += std::string("name.txt\0a comment\0\xAB\xCD", 21);
  writeFile(dir.file("fields.gz"), gzipMember(data, textOf(header)));
  int last = 99;
  EXPECT_EQ(readGz(dir.file("fields.gz"), 4096, &last), data);
  EXPECT_EQ(last, 0);
}

TEST(GzRead, DamagedFilesReportErrors) {
  TempDir dir;
  const Bytes data = sampleData(20000);
  const Bytes good = gzipMember(data);
  Bytes bad_crc = good;
  bad_crc[good.size() - 8] ^= 0x01;
  Bytes bad_size = good;
  bad_size[good.size() - 1] ^= 0x40;
  struct Case {
    const char* name;
    Bytes content;
    const char* message;
    bool delivers_all;  // the whole data comes out before the error
  };
  const Case cases[] = {
      {"method", {0x1f, 0x8b, 9, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3}, "data error", false},
      {"reserved-flag", {0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 3, 1, 2, 3}, "data error", false},
      {"cut-in-name", {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'}, "data error", false},
      {"cut-in-fixed-fields", {0x1f, 0x8b, 8, 0}, "data error", false},
      {"wrong-crc", bad_crc, "data error", true},
      {"wrong-size", bad_size, "data error", true},
      {"cut-in-trailer", Bytes(good.begin(), good.end() - 3), "data error", true},
      {"cut-before-trailer", Bytes(good.begin(), good.end() - 8), "data error", true},
      {"cut-in-data", Bytes(good.begin(), good.begin() + good.size() / 2), "unexpected end of file",
       false},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    writeFile(path, c.content);
    CompressedFile* f = gzopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << c.name;
    Bytes got = gzReadAll(f, 1u << 20);
    if (c.delivers_all) {
      EXPECT_EQ(got, data) << c.name;
    }
    EXPECT_LT(got.size(), data.size() + 1) << c.name;
    unsigned char byte;
    EXPECT_EQ(gzread(f, &byte, 1), -1) << c.name;
    EXPECT_EQ(gzread(f, &byte, 1), -1) << c.name;
    int status = 0;
    EXPECT_EQ(std::string(gzerror(f, &status)), path.string() + ": " + c.message) << c.name;
    EXPECT_EQ(status, STATUS_DATA_ERROR) << c.name;
    EXPECT_EQ(gzclose(f), STATUS_DATA_ERROR) << c.name;
  }
}

// A call that meets an error returns what it delivered before it; a call
// that delivered nothing returns -1, never 0, which callers take for the
// end of the data.
TEST(GzRead, AnErrorIsNeverTheEnd) {
  TempDir dir;
  const Bytes header = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0x0b};
  const Bytes bad_block = {0x07, 0, 0, 0, 0, 0, 0, 0, 0};  // final, type 3; a trailer
  const Bytes stored = sampleData(300, 3);
  Bytes stored_then_bad = header;
  // A stored block that is not the last, then the bad one.
  stored_then_bad.insert(stored_then_bad.end(),
                         {0x00, 300 & 0xFF, 300 >> 8, 0xFF & ~300, 0xFF & (~300 >> 8)});
  stored_then_bad.insert(stored_then_bad.end(), stored.begin(), stored.end());
  stored_then_bad.insert(stored_then_bad.end(), bad_block.begin(), bad_block.end());
  const Bytes first = sampleData(5000, 4);
  Bytes member_then_bad = gzipMember(first);
  member_then_bad.insert(member_then_bad.end(), header.begin(), header.end());
  member_then_bad.insert(member_then_bad.end(), bad_block.begin(), bad_block.end());
  Bytes bad_first = header;
  bad_first.insert(bad_first.end(), bad_block.begin(), bad_block.end());
  struct Case {
    const char* name;
    Bytes content;
    Bytes delivered;
  };
  const Case cases[] = {
      {"bad-first-block", bad_first, {}},
      {"stored-then-bad", stored_then_bad, stored},
      {"member-then-bad", member_then_bad, first},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    writeFile(path, c.content);
    for (const std::uint32_t chunk : {1u, 7u, 300u, 4096u, 1u << 20}) {
      CompressedFile* f = gzopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      int last = 99;
      EXPECT_EQ(gzReadAll(f, chunk, &last), c.delivered) << c.name << " in reads of " << chunk;
      EXPECT_EQ(last, -1) << c.name << " in reads of " << chunk;
      unsigned char byte;
      EXPECT_EQ(gzread(f, &byte, 1), -1) << c.name;
      int status = 0;
      EXPECT_EQ(std::string(gzerror(f, &status)), path.string() + ": invalid block type") << c.name;
      EXPECT_EQ(status, STATUS_DATA_ERROR) << c.name;
      EXPECT_EQ(gzclose(f), STATUS_DATA_ERROR) << c.name;
    }
  }
}

// Reads that fail after the open: the descriptor behind the handle is
// swapped for a directory's, whose reads fail.  What was loaded before is
// delivered; then -1 with "file error", never 0, in pass-through too, and
// also when the failure hits the trailer.
TEST(GzRead, ReadFailuresAreNotTheEnd) {
  TempDir dir;
  // A stored member whose header and data fill the first load exactly, so
  // that only its trailer is left to read.
  Bytes data, member;
  for (std::size_t n = 4070; n < 4090 && member.size() != 4096 + 8; ++n) {
    data = sampleData(n, 8);
    member = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0x0b};
    const Bytes body = plim_test::rawDeflate(data, 0);
    member.insert(member.end(), body.begin(), body.end());
    const Bytes trailer = gzipTrailer(data);
    member.insert(member.end(), trailer.begin(), trailer.end());
  }
  ASSERT_EQ(member.size(), 4096u + 8);
  const Bytes long_data = sampleData(40000, 9);
  struct Case {
    const char* name;
    Bytes content;
    std::size_t delivered_max;  // at most the first load's worth
  };
  const Case cases[] = {
      {"plain", sampleData(10000, 10), 4096},
      {"member", gzipMember(long_data), 40000},
      {"cut-at-trailer", member, data.size()},
  };
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX only: a directory put in place of the descriptor makes reads fail";
#else
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    writeFile(path, c.content);
    for (const std::uint32_t chunk : {1u, 4096u, 1u << 20}) {
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      CompressedFile* f = gzdopen(fd, "rb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(dup2(directory, fd), fd);
      int last = 99;
      const Bytes got = gzReadAll(f, chunk, &last);
      EXPECT_LE(got.size(), c.delivered_max) << c.name;
      EXPECT_EQ(last, -1) << c.name << " in reads of " << chunk;
      int status = 0;
      const std::string text = gzerror(f, &status);
      EXPECT_EQ(text, "<fd:" + std::to_string(fd) + ">: file error") << c.name;
      EXPECT_EQ(status, STATUS_FILE_ERROR) << c.name;
      EXPECT_EQ(gzclose(f), STATUS_FILE_ERROR) << c.name;
    }
  }
  close(directory);
#endif
}

TEST(GzRead, BitFlipsNeverCrash) {
  TempDir dir;
  const Bytes data = sampleData(3000);
  const Bytes good = gzipMember(data);
  plim_test::Random rng(2024);
  const auto path = dir.file("flipped.gz");
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = good;
    const int flips = static_cast<int>(rng.between(1, 4));
    for (int i = 0; i < flips; ++i) {
      const std::uint32_t at = rng.between(10, static_cast<std::uint32_t>(good.size() - 1));
      damaged[at] ^= static_cast<unsigned char>(1u << rng.between(0, 7));
    }
    writeFile(path, damaged);
    int last = 0, close_status = 0;
    const Bytes got = readGz(path, rng.between(1, 5000), &last, &close_status);
    // Either the damage went unnoticed by the format and the data is exact,
    // or an error was reported; never wrong data with a clean end.
    if (last == 0 && close_status == STATUS_OK) {
      EXPECT_EQ(got, data) << "seed 2024 round " << round;
    }
  }
}

TEST(GzRead, VectorsFromOtherEncoders) {
  const auto vectors = plim_test::sharedDir() / "vectors";
  if (!std::filesystem::exists(vectors)) GTEST_SKIP() << "no vectors at " << vectors;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(vectors)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".gz") continue;
    Bytes original;
    if (name == "alice29+sum.members.gz") {
      original = readFile(plim_test::sharedDir() / "corpus" / "alice29.txt");
      const Bytes sum = readFile(plim_test::sharedDir() / "corpus" / "sum");
      original.insert(original.end(), sum.begin(), sum.end());
    } else {
      const std::string base =
          name.substr(0, name.find(name.find(".7z.gz") != std::string::npos ? ".7z.gz" : ".L9.gz"));
      const auto input = vectors / "inputs" / base;
      original = readFile(
          std::filesystem::exists(input) ? input : plim_test::sharedDir() / "corpus" / base);
    }
    for (std::uint32_t chunk : {1u, 2u, 7u, 100u, 4096u, 65536u, 1u << 22}) {
#ifdef PLIM_TEST_SANITIZE
      if (chunk < 7 && original.size() > 20000) continue;
#endif
      int last = 99, close_status = 99;
      const Bytes got = readGz(entry.path(), chunk, &last, &close_status);
      EXPECT_TRUE(got == original) << name << " in reads of " << chunk;
      EXPECT_EQ(last, 0) << name;
      EXPECT_EQ(close_status, STATUS_OK) << name;
    }
    ++files;
  }
  EXPECT_GE(files, 10);
}

// The end of a member's data, read in small pieces, is where its trailer
// starts: a decoder that kept a byte of the trailer would make the file
// read as damaged.  Files written here, of 200 prefixes of a text whose
// final blocks end on codes of every length, read back at every size.
TEST(GzRead, WrittenFilesReadBackAtEveryReadSize) {
  TempDir dir;
  const Bytes text = readFile(plim_test::sharedDir() / "corpus" / "alice29.txt");
  ASSERT_GE(text.size(), 200u * 760);
#ifdef PLIM_TEST_SANITIZE
  const std::size_t step = 5;
#else
  const std::size_t step = 1;
#endif
  for (std::size_t i = 1; i <= 200; i += step) {
    const Bytes data(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i * 760));
    const auto path = dir.file("prefix.gz");
    writeGz(path, "wb", data);
    for (std::uint32_t chunk : {1u, 2u, 100u, 4096u, 65536u}) {
      int last = 99, close_status = 99;
      EXPECT_TRUE(readGz(path, chunk, &last, &close_status) == data)
          << data.size() << " bytes in reads of " << chunk;
      EXPECT_EQ(last, 0) << data.size() << " bytes in reads of " << chunk;
      EXPECT_EQ(close_status, STATUS_OK);
    }
  }
}

TEST(GzFlush, SyncTwiceThenClose) {
  TempDir dir;
  const auto path = dir.file("sync.gz");
  CompressedFile* f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const Bytes data = sampleData(10000);
  ASSERT_EQ(gzwrite(f, data.data(), 10000), 10000);
  EXPECT_EQ(gzflush(f, FLUSH_SYNC), STATUS_OK);
  // Everything so far is in the file, ending in the sync marker.
  const Bytes flushed = readFile(path);
  ASSERT_GE(flushed.size(), 14u);
  const Bytes marker = {0x00, 0x00, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(marker.begin(), marker.end(), flushed.end() - 4));
  EXPECT_EQ(gzflush(f, FLUSH_SYNC), STATUS_BUFFER_ERROR);
  EXPECT_EQ(gzclose(f), STATUS_OK);
  EXPECT_EQ(readGz(path, 4096), data);
}

// Once stdio has failed to take compressed bytes the member has a hole:
// no later write, flush or close may report success, even when the file
// would take bytes again.
TEST(GzWrite, AFailedWriteIsNeverRepaired) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const auto path = dir.file("holed.gz");
  const int fd = open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  const int saved = dup(fd);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  CompressedFile* f = gzdopen(fd, "wb1");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dup2(full, fd), fd);
  const Bytes noise = plim_test::Random(12).bytes(100000);
  const int taken = gzwrite(f, noise.data(), static_cast<std::uint32_t>(noise.size()));
  EXPECT_LT(taken, static_cast<int>(noise.size()));
  ASSERT_EQ(dup2(saved, fd), fd);
  EXPECT_EQ(gzwrite(f, noise.data(), 1000), STATUS_FILE_ERROR);
  EXPECT_EQ(gzflush(f, FLUSH_SYNC), STATUS_FILE_ERROR);
  int status = 0;
  EXPECT_EQ(std::string(gzerror(f, &status)), "<fd:" + std::to_string(fd) + ">: file error");
  EXPECT_EQ(gzclose(f), STATUS_FILE_ERROR);
  close(saved);
  close(full);
}

// A call the compressor refuses takes nothing and says so, rather than
// returning a count of 0; the file is still finished properly.
TEST(GzWrite, WritesAfterTheFinishAreRefused) {
  TempDir dir;
  const auto path = dir.file("finished.gz");
  CompressedFile* f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, "before", 6), 6);
  EXPECT_EQ(gzflush(f, FLUSH_FINISH), STATUS_OK);
  EXPECT_EQ(gzwrite(f, "after", 5), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzflush(f, FLUSH_FINISH), STATUS_OK);
  EXPECT_EQ(gzclose(f), STATUS_OK);
  int last = 99;
  EXPECT_EQ(readGz(path, 100, &last), textOf("before"));
  EXPECT_EQ(last, 0);
}

TEST(GzErrors, NullHandlesWrongAccessAndZeroLengths) {
  int status = 0;
  EXPECT_STREQ(gzerror(nullptr, &status), "stream error");
  EXPECT_EQ(status, STATUS_STREAM_ERROR);
  unsigned char byte = 0;
  EXPECT_EQ(gzread(nullptr, &byte, 1), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzwrite(nullptr, &byte, 1), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzflush(nullptr, FLUSH_SYNC), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzclose(nullptr), STATUS_STREAM_ERROR);

  TempDir dir;
  const auto path = dir.file("z.gz");
  CompressedFile* w = gzopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(gzwrite(w, &byte, 0), 0);
  EXPECT_EQ(gzread(w, &byte, 1), STATUS_STREAM_ERROR);
  EXPECT_STREQ(gzerror(w, &status), "");
  EXPECT_EQ(status, STATUS_OK);
  EXPECT_EQ(gzclose(w), STATUS_OK);
  CompressedFile* r = gzopen(path.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(gzread(r, &byte, 0), 0);
  EXPECT_EQ(gzwrite(r, &byte, 1), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzflush(r, FLUSH_SYNC), STATUS_STREAM_ERROR);
  EXPECT_EQ(gzread(r, &byte, 1), 0);
  EXPECT_EQ(gzclose(r), STATUS_OK);
}

// A zero-length call with a null buffer is a no-op: it must not touch the
// CRC the trailer is checked against, neither when writing nor when reading.
TEST(GzErrors, ZeroLengthNullBuffersKeepTheCrc) {
  TempDir dir;
  for (const bool null_write : {true, false}) {
    const auto path = dir.file(null_write ? "w.gz" : "r.gz");
    CompressedFile* w = gzopen(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(gzwrite(w, "hello ", 6), 6);
    if (null_write) {
      EXPECT_EQ(gzwrite(w, nullptr, 0), 0);
    }
    ASSERT_EQ(gzwrite(w, "world", 5), 5);
    ASSERT_EQ(gzclose(w), STATUS_OK);

    CompressedFile* r = gzopen(path.c_str(), "rb");
    ASSERT_NE(r, nullptr);
    char text[16] = {};
    ASSERT_EQ(gzread(r, text, 6), 6);
    if (!null_write) {
      EXPECT_EQ(gzread(r, nullptr, 0), 0);
    }
    EXPECT_EQ(gzread(r, text + 6, sizeof text - 6), 5) << (null_write ? "write" : "read");
    EXPECT_STREQ(text, "hello world");
    EXPECT_EQ(gzclose(r), STATUS_OK) << (null_write ? "write" : "read");
  }
}

TEST(GzErrors, DescriptorNamesAndStdioFailures) {
  TempDir dir;
  // A data error on a descriptor is reported under its "<fd:N>" name.
  const auto path = dir.file("bad.gz");
  writeFile(path, {0x1f, 0x8b, 9, 0, 0, 0, 0, 0, 0, 3});
  const int fd = open(path.string().c_str(), O_RDONLY | O_BINARY);
  ASSERT_GE(fd, 0);
  CompressedFile* f = gzdopen(fd, "rb");
  ASSERT_NE(f, nullptr);
  unsigned char byte;
  EXPECT_EQ(gzread(f, &byte, 1), -1);
  int status = 0;
  EXPECT_EQ(std::string(gzerror(f, &status)), "<fd:" + std::to_string(fd) + ">: data error");
  EXPECT_EQ(gzclose(f), STATUS_DATA_ERROR);

  // A full device: the failure surfaces in gzflush or gzclose, never as success.
  if (std::filesystem::exists("/dev/full")) {
    CompressedFile* full = gzopen("/dev/full", "wb1");
    ASSERT_NE(full, nullptr);
    const Bytes noise = plim_test::Random(9).bytes(200000);
    gzwrite(full, noise.data(), static_cast<std::uint32_t>(noise.size()));
    const int flushed = gzflush(full, FLUSH_SYNC);
    const int closed = gzclose(full);
    EXPECT_TRUE(flushed == STATUS_FILE_ERROR || closed == STATUS_FILE_ERROR)
        << flushed << " " << closed;
    EXPECT_NE(closed, STATUS_OK);
  }

  // A directory is not an empty file.
  CompressedFile* d = gzopen(dir.file("").c_str(), "rb");
  if (d != nullptr) {
    EXPECT_EQ(gzread(d, &byte, 1), -1);
    EXPECT_EQ(std::string(gzerror(d, &status)).substr(dir.file("").string().size()),
              ": file error");
    EXPECT_EQ(status, STATUS_FILE_ERROR);
    EXPECT_EQ(gzclose(d), STATUS_FILE_ERROR);
  }
  // A file that does not exist cannot be opened.
  EXPECT_EQ(gzopen(dir.file("missing.gz").c_str(), "rb"), nullptr);
}

// Counts are signed: a length beyond 2^31 - 1 is cut to that, not turned
// into a negative count.
TEST(GzCounts, HugeLengthsAreCutToTheLargestCount) {
  TempDir dir;
  const auto path = dir.file("small.gz");
  writeGz(path, "wb", textOf("twelve bytes"));
  CompressedFile* r = gzopen(path.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  // The buffer is far smaller than the length claims; only 12 bytes arrive.
  Bytes buffer(64);
  EXPECT_EQ(gzread(r, buffer.data(), 0xFFFFFFFFu), 12);
  gzclose(r);

#ifndef PLIM_TEST_SANITIZE
  // 2^31 + 1 zero bytes (untouched pages) into the null device.
  const std::size_t huge = (std::size_t{1} << 31) + 1;
#if defined(_WIN32)
  void* zeros = VirtualAlloc(nullptr, huge, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  ASSERT_NE(zeros, nullptr);
  CompressedFile* w = gzopen("NUL", "wb1");
#else
  void* zeros = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  CompressedFile* w = gzopen("/dev/null", "wb1");
#endif
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(gzwrite(w, zeros, 0x80000001u), 0x7FFFFFFF);
  EXPECT_EQ(gzclose(w), STATUS_OK);
#if defined(_WIN32)
  VirtualFree(zeros, 0, MEM_RELEASE);
#else
  munmap(zeros, huge);
#endif
#endif
}

// Past 4 GiB, where 32-bit file offsets end: a member appended to a sparse
// file that long, and read back through a descriptor placed at its start.
// Holds where off_t and the library's files have 64 bits, 32-bit hosts
// included.
TEST(GzCounts, FilesPastFourGiBAppendAndRead) {
  static_assert(sizeof(off_t) >= 8, "64-bit file offsets");
  TempDir dir;
  const auto path = dir.file("large.gz");
  const off_t hole = (off_t{1} << 32) + 1000;
  {
    std::error_code ec;
    writeFile(path, {});
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(hole), ec);
    if (ec) GTEST_SKIP() << "no file of 4 GiB can be made here: " << ec.message();
  }
  const Bytes text = sampleData(5000);
  writeGz(path, "ab", text);
  EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(hole));

  const int fd = open(path.string().c_str(), O_RDONLY | O_BINARY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, hole, SEEK_SET), hole);
  CompressedFile* r = gzdopen(fd, "rb");
  ASSERT_NE(r, nullptr);
  Bytes back(text.size() + 10);
  EXPECT_EQ(gzread(r, back.data(), static_cast<std::uint32_t>(back.size())),
            static_cast<int>(text.size()));
  back.resize(text.size());
  EXPECT_TRUE(back == text);
  EXPECT_EQ(gzclose(r), STATUS_OK);
}

}  // namespace
