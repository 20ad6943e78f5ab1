/*
 * Takes a gzip member apart and checks it against its own trailer. Both readGzipMember overloads
 * check the fixed header bytes, work out where the compressed data starts and pass that offset to
 * readMemberBody, which inflates the data and compares CRC and length. Mismatches are recorded as
 * non-fatal failures and reading goes on; an empty result comes back where the file is too short
 * to continue.
 */
#include "gzip_member_reader.h"

#include <gtest/gtest.h>

#include "deflate_reader.h"

namespace plim_test {

namespace {

std::uint32_t bitwiseCrc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    // The low bit leaves first, so the polynomial is used in its bit-reversed form. Starting from
    // all ones and inverting at the end gives 0 for empty data.
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::uint32_t little32(const unsigned char* p) {
  // The top byte is cast first because it would promote to int, where 0x80 or more shifted by 24
  // does not fit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The member's data, its compressed part starting at offset start.
Bytes readMemberBody(const Bytes& file, std::size_t start, const std::string& what) {
  plim_test::ReaderOptions options;
  options.record_symbols = false;
  const plim_test::ReadResult r =
      plim_test::readRawDeflate(file.data() + start, file.size() - start, options);
  EXPECT_TRUE(r.ok && r.finished) << what << ": " << r.error;
  EXPECT_EQ(start + r.consumed + 8, file.size()) << what << ": bytes after the trailer";
  // The expectation above does not stop the function, so this guard keeps the trailer reads inside
  // the file.
  if (start + r.consumed + 8 > file.size()) return {};
  const unsigned char* trailer = file.data() + start + r.consumed;
  EXPECT_EQ(little32(trailer), bitwiseCrc32(r.data)) << what;
  EXPECT_EQ(little32(trailer + 4), static_cast<std::uint32_t>(r.data.size())) << what;
  return r.data;
}

bool fixedHeaderSound(const Bytes& file, const std::string& what) {
  // Ten header bytes plus eight trailer bytes make 18.
  EXPECT_GE(file.size(), 18u) << what;
  if (file.size() < 18) return false;
  EXPECT_EQ(file[0], 0x1f) << what;
  EXPECT_EQ(file[1], 0x8b) << what;
  EXPECT_EQ(file[2], 8) << what;
  return true;
}

}  // namespace

Bytes readGzipMember(const Bytes& file, const std::string& what) {
  if (!fixedHeaderSound(file, what)) return {};
  EXPECT_EQ(file[3], 0) << what;  // no optional fields
  return readMemberBody(file, 10, what);
}

Bytes readGzipMember(const Bytes& file, const std::string& what, GzipHeaderFields& header) {
  if (!fixedHeaderSound(file, what)) return {};
  header.flags = file[3];
  EXPECT_EQ(header.flags & ~0x08u, 0u) << what << ": optional fields other than a name";
  header.mtime = little32(file.data() + 4);
  header.extra_flags = file[8];
  header.os = file[9];
  header.name.clear();
  std::size_t start = 10;
  if ((header.flags & 0x08) != 0) {
    // The loop leaves start on the zero byte, and the increment below steps over it: the name a.gz
    // fills offsets 10 to 13, the zero is at 14 and the data starts at 15.
    while (start < file.size() && file[start] != 0)
      header.name.push_back(static_cast<char>(file[start++]));
    EXPECT_LT(start, file.size()) << what << ": name not terminated";
    ++start;
  }
  // An unterminated name leaves start one past the end, where the size subtraction in
  // readMemberBody would wrap.
  if (start + 8 > file.size()) return {};
  return readMemberBody(file, start, what);
}

}  // namespace plim_test
