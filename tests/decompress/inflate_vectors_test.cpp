// Streams from two independent encoders (the shared vectors) decode to
// their originals exactly: raw DEFLATE at three levels and RFC 1950 streams
// whole, one byte per call in and out, and in random chunks; gzip members by
// skipping their header here and checking length and CRC-32 from their
// trailer, including two members back to back.  Every stream, and this
// library's own, ends with in_next just past its last byte whatever the
// input and output pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "inflate_runner.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;
using plim_test::InflateOptions;
using plim_test::InflateResult;

namespace fs = std::filesystem;

fs::path vectorsDir() {
  return plim_test::sharedDir() / "vectors";
}

// The original of NAME.<suffix>: inputs/NAME, else the corpus file NAME.
Bytes original(const std::string& name) {
  const fs::path made = vectorsDir() / "inputs" / name;
  if (fs::exists(made)) return plim_test::readFile(made);
  return plim_test::readFile(plim_test::sharedDir() / "corpus" / name);
}

struct Vector {
  fs::path path;
  std::string name;  // the original's name
  std::string kind;  // "rfc1951", "rfc1950", "gz"
};

std::vector<Vector> vectors() {
  std::vector<Vector> list;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vectorsDir(), ec)) {
    const std::string file = entry.path().filename().string();
    auto ends = [&](const std::string& s) {
      return file.size() > s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0;
    };
    Vector v{entry.path(), "", ""};
    if (ends(".rfc1951") || ends(".rfc1950")) {
      v.kind = file.substr(file.size() - 7);
      v.name = file.substr(0, file.rfind(".L"));
    } else if (ends(".members.gz")) {
      continue;  // tested on its own below
    } else if (ends(".gz")) {
      v.kind = "gz";
      v.name = file.substr(0, file.rfind(ends(".7z.gz") ? ".7z.gz" : ".L"));
    } else {
      continue;
    }
    list.push_back(v);
  }
  std::sort(list.begin(), list.end(),
            [](const Vector& a, const Vector& b) { return a.path < b.path; });
  return list;
}

std::uint32_t little32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// The offset of the DEFLATE data of the gzip member at `at` (RFC 1952 header:
// ten fixed bytes, then the optional fields its flags announce).
std::size_t gzipDataStart(const Bytes& file, std::size_t at) {
  EXPECT_EQ(file.at(at), 0x1F);
  EXPECT_EQ(file.at(at + 1), 0x8B);
  EXPECT_EQ(file.at(at + 2), 8);
  const unsigned flags = file.at(at + 3);
  std::size_t p = at + 10;
  if (flags & 4) p += 2 + (file.at(p) | (file.at(p + 1) << 8));  // FEXTRA
  if (flags & 8) {                                               // FNAME
    while (file.at(p) != 0) ++p;
    ++p;
  }
  if (flags & 16) {  // FCOMMENT
    while (file.at(p) != 0) ++p;
    ++p;
  }
  if (flags & 2) p += 2;  // FHCRC
  return p;
}

// Decodes the member at `at` and checks its trailer; returns the offset
// just past the member.
std::size_t checkGzipMember(const Bytes& file, std::size_t at, const Bytes& expected,
                            const InflateOptions& options) {
  const std::size_t start = gzipDataStart(file, at);
  const Bytes data(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
  const InflateResult r = plim_test::inflateAll(data, options);
  EXPECT_EQ(r.status, STATUS_STREAM_END) << r.message;
  EXPECT_TRUE(r.output == expected)
      << "decoded " << r.output.size() << " of " << expected.size() << " bytes";
  const std::size_t trailer = start + r.consumed;
  EXPECT_LE(trailer + 8, file.size());
  if (trailer + 8 > file.size()) return file.size();
  EXPECT_EQ(little32(file, trailer), crc32(crc32(0, nullptr, 0), r.output.data(),
                                           static_cast<std::uint32_t>(r.output.size())));
  EXPECT_EQ(little32(file, trailer + 4), static_cast<std::uint32_t>(r.output.size()));
  return trailer + 8;
}

// Chunkings: everything at once, one byte per call each way, random chunks.
std::vector<InflateOptions> chunkings(int window_bits, std::size_t stream_size) {
  std::vector<InflateOptions> list;
  InflateOptions whole;
  whole.window_bits = window_bits;
  list.push_back(whole);
  InflateOptions bytes = whole;
  bytes.in_chunk = 1;
  bytes.out_chunk = 1;
  list.push_back(bytes);
  InflateOptions random = whole;
  random.in_chunk = 700;
  random.out_chunk = 3000;
  random.seed = 0x5EED0000u + stream_size;
  list.push_back(random);
  return list;
}

TEST(Vectors, RawAndWrappedStreamsDecodeExactly) {
  const auto list = vectors();
  ASSERT_FALSE(list.empty()) << "no vectors in " << vectorsDir();
  int checked = 0;
  for (const Vector& v : list) {
    if (v.kind == "gz") continue;
    const Bytes stream = plim_test::readFile(v.path);
    const Bytes expected = original(v.name);
    const int window_bits = v.kind == "rfc1951" ? -15 : 15;
    for (const InflateOptions& options : chunkings(window_bits, stream.size())) {
      SCOPED_TRACE(v.path.filename().string() + " in " + std::to_string(options.in_chunk) +
                   " out " + std::to_string(options.out_chunk) + " seed " +
                   std::to_string(options.seed));
      const InflateResult r = plim_test::inflateAll(stream, options);
      ASSERT_EQ(r.status, STATUS_STREAM_END) << r.message;
      ASSERT_TRUE(r.output == expected)
          << "decoded " << r.output.size() << " of " << expected.size() << " bytes";
      EXPECT_EQ(r.consumed, stream.size());
      EXPECT_EQ(r.in_total, stream.size());
      EXPECT_EQ(r.out_total, static_cast<std::uint32_t>(expected.size()));
      if (window_bits > 0) {
        EXPECT_EQ(r.checksum, 1u);
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 40);
}

// Whatever follows a stream (a gzip trailer, the next member) is read by
// someone else, so the decoder must stop just past the stream's last byte
// however the input and output come: decoded with bytes appended, in_next
// stops at them and in_total is the stream's length.  Output pieces this
// small stop calls between the last codes and the end of the block, so the
// end is reached in a later call than the one that read the last codes;
// 13-byte input pieces leave bytes over in each call.
void expectEndsJustPastTheStream(const Bytes& stream, const Bytes& expected, int window_bits,
                                 const std::string& what) {
  Bytes followed = stream;
  followed.insert(followed.end(), {0x1F, 0x8B, 0x08, 0x00, 0xA5, 0x5A, 0xFF, 0x00});
  for (std::size_t in_chunk : {1, 13}) {
    for (std::size_t out_chunk : {1, 2, 3, 7, 61}) {
      SCOPED_TRACE(what + " in " + std::to_string(in_chunk) + " out " + std::to_string(out_chunk));
      InflateOptions options;
      options.window_bits = window_bits;
      options.in_chunk = in_chunk;
      options.out_chunk = out_chunk;
      const InflateResult r = plim_test::inflateAll(followed, options);
      ASSERT_EQ(r.status, STATUS_STREAM_END) << r.message;
      ASSERT_TRUE(r.output == expected)
          << "decoded " << r.output.size() << " of " << expected.size() << " bytes";
      EXPECT_EQ(r.in_total, stream.size());
      EXPECT_EQ(r.consumed, stream.size());
    }
  }
}

TEST(Vectors, StreamsEndJustPastTheirLastByte) {
  int checked = 0;
#ifdef PLIM_TEST_EMULATED
  std::cout << "note: the vectors of at most 20000 bytes only, under an emulator\n";
#endif
  for (const Vector& v : vectors()) {
    if (v.kind == "gz") continue;
#if defined(PLIM_TEST_SANITIZE) || defined(PLIM_TEST_EMULATED)
    if (fs::file_size(v.path) > 20000) continue;
#endif
    expectEndsJustPastTheStream(plim_test::readFile(v.path), original(v.name),
                                v.kind == "rfc1951" ? -15 : 15, v.path.filename().string());
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

// The same for this library's streams, at every level: prefixes of corpus
// files from 20 bytes to 8 KB, because short final blocks end on short
// codes, the ones a lookup of the table's full width reads past.
TEST(Vectors, RoundTripStreamsEndJustPastTheirLastByte) {
#ifdef PLIM_TEST_SANITIZE
  const char* const files[] = {"html"};
#else
  const char* const files[] = {"alice29.txt", "html", "sum"};
#endif
  for (const char* file : files) {
    const Bytes all = plim_test::readFile(plim_test::sharedDir() / "corpus" / file);
    ASSERT_GE(all.size(), 8000u);
    for (std::size_t n = 20; n < 8000; n = n * 6 / 5 + 7) {
      const Bytes data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      for (int level = 0; level <= 9; ++level) {
        for (int window_bits : {-15, 15}) {
          expectEndsJustPastTheStream(
              plim_test::compressedStream(data, level, window_bits), data, window_bits,
              std::string(file) + " prefix " + std::to_string(n) + " level " +
                  std::to_string(level) + " window bits " + std::to_string(window_bits));
        }
      }
    }
  }
}

TEST(Vectors, GzipMembersDecodeWithTheirTrailers) {
  for (const Vector& v : vectors()) {
    if (v.kind != "gz") continue;
    SCOPED_TRACE(v.path.filename().string());
    const Bytes file = plim_test::readFile(v.path);
    const Bytes expected = original(v.name);
    InflateOptions options;
    options.window_bits = -15;
    EXPECT_EQ(checkGzipMember(file, 0, expected, options), file.size());
    options.in_chunk = 97;
    options.out_chunk = 1000;
    options.seed = 17;
    EXPECT_EQ(checkGzipMember(file, 0, expected, options), file.size());
  }
}

TEST(Vectors, ConcatenatedMembersLeaveTheRestInTheInput) {
  const Bytes file = plim_test::readFile(vectorsDir() / "alice29+sum.members.gz");
  const Bytes alice = original("alice29.txt");
  const Bytes sum = original("sum");
  for (std::size_t in_chunk : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE("in " + std::to_string(in_chunk));
    InflateOptions options;
    options.window_bits = -15;
    options.in_chunk = in_chunk;
    const std::size_t second = checkGzipMember(file, 0, alice, options);
    ASSERT_LT(second, file.size());
    EXPECT_EQ(checkGzipMember(file, second, sum, options), file.size());
  }
}

}  // namespace
