#include "gzip_member_reader.h"

#include <gtest/gtest.h>

#include "deflate_reader.h"

namespace plim_test {

namespace {

std::uint32_t bitwiseCrc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::uint32_t little32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Bytes readGzipMember(const Bytes& file, const std::string& what) {
  EXPECT_GE(file.size(), 18u) << what;
  if (file.size() < 18) return {};
  EXPECT_EQ(file[0], 0x1f) << what;
  EXPECT_EQ(file[1], 0x8b) << what;
  EXPECT_EQ(file[2], 8) << what;
  EXPECT_EQ(file[3], 0) << what;  // no optional fields
  plim_test::ReaderOptions options;
  options.record_symbols = false;
  const plim_test::ReadResult r =
      plim_test::readRawDeflate(file.data() + 10, file.size() - 10, options);
  EXPECT_TRUE(r.ok && r.finished) << what << ": " << r.error;
  EXPECT_EQ(10 + r.consumed + 8, file.size()) << what << ": bytes after the trailer";
  if (10 + r.consumed + 8 > file.size()) return {};
  const unsigned char* trailer = file.data() + 10 + r.consumed;
  EXPECT_EQ(little32(trailer), bitwiseCrc32(r.data)) << what;
  EXPECT_EQ(little32(trailer + 4), static_cast<std::uint32_t>(r.data.size())) << what;
  return r.data;
}

}  // namespace plim_test
