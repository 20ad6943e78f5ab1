/*
 * Builds gzip members in memory and drains file handles for the file-layer tests. A member is put
 * together from a header, the output of rawDeflate and the output of gzipTrailer, so a test can
 * swap in a header of its own while body and trailer still match the data.
 */
#include "gzfile_test_support.h"

#include <gtest/gtest.h>

namespace plim_test {

Bytes rawDeflate(const Bytes& data, int level) {
  StreamRecord s{};
  // Negative window bits select bare DEFLATE with no wrapper, because gzipMember adds the header
  // and trailer itself.
  EXPECT_EQ(deflateInit2_(&s, level, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT, VERSION_STRING,
                          STREAM_RECORD_SIZE),
            STATUS_OK);
  // The whole stream has to fit in one deflate call, which is expected to reach the stream end;
  // 1000 input bytes get 1000 + 10 + 64 = 1074.
  Bytes out(data.size() + data.size() / 100 + 64);
  s.in_next = data.data();
  s.in_left = static_cast<std::uint32_t>(data.size());
  s.out_next = out.data();
  s.out_left = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(deflate(&s, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(s.out_total);
  EXPECT_EQ(deflateEnd(&s), STATUS_OK);
  return out;
}

Bytes gzipTrailer(const Bytes& data) {
  const std::uint32_t crc = crc32(0, data.data(), static_cast<std::uint32_t>(data.size()));
  const auto size = static_cast<std::uint32_t>(data.size());
  Bytes t;
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  // The length is kept modulo 2^32, low byte first: 1000 becomes e8 03 00 00.
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<unsigned char>(size >> (8 * i)));
  return t;
}

Bytes gzipMember(const Bytes& data, const Bytes& header) {
  Bytes member = header.empty() ? Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0x0b} : header;
  const Bytes body = rawDeflate(data);
  member.insert(member.end(), body.begin(), body.end());
  const Bytes trailer = gzipTrailer(data);
  member.insert(member.end(), trailer.begin(), trailer.end());
  return member;
}

Bytes gzReadAll(CompressedFile* file, std::uint32_t chunk, int* last) {
  Bytes out;
  Bytes buffer(chunk);
  int n;
  // A short read does not end the loop; only zero or a negative result does, and that value goes
  // to last.
  while ((n = gzread(file, buffer.data(), chunk)) > 0) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  if (last != nullptr) *last = n;
  return out;
}

}  // namespace plim_test
