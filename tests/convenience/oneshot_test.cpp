// ravo_compress and ravo_uncompress: whole buffers in one call.
#include <gtest/gtest.h>

#include <cstring>

#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;

// Room for any input: stored blocks cost 5 bytes per 65535, plus the wrapper.
std::uint32_t bound(std::size_t n) {
  // The n / 1000 term outgrows the stored-block cost of about n / 13107, and the 64 covers the
  // wrapper and small inputs: 3000 bytes get 3000 + 3 + 64 = 3067.
  return static_cast<std::uint32_t>(n + n / 1000 + 64);
}

Bytes compressWhole(const Bytes& source) {
  Bytes out(bound(source.size()));
  // Goes in as the capacity and comes back as the number of bytes written, which then trims the
  // buffer.
  std::uint32_t length = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(
      ravo_compress(out.data(), &length, source.data(), static_cast<std::uint32_t>(source.size())),
      STATUS_OK);
  out.resize(length);
  return out;
}

TEST(OneShot, EmptyInputIsTheEightByteStream) {
  unsigned char out[16];
  // A non-zero fill means the zero bytes in the expected stream must have been written by the
  // call.
  std::memset(out, 0xEE, sizeof out);
  std::uint32_t length = sizeof out;
  // Gives the call a valid source pointer even though the length is 0.
  const unsigned char nothing = 0;
  ASSERT_EQ(ravo_compress(out, &length, &nothing, 0), STATUS_OK);
  // Two zlib header bytes (0x789C is 30876, or 31 * 996), an empty final block in 03 00, then the
  // Adler-32 of no data, which is 1, high byte first.
  const unsigned char expected[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);

  unsigned char back[4];
  std::uint32_t back_length = sizeof back;
  EXPECT_EQ(ravo_uncompress(back, &back_length, out, length), STATUS_OK);
  EXPECT_EQ(back_length, 0u);
}

TEST(OneShot, CorpusRoundTrips) {
  auto files = plim_test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << plim_test::sharedDir();
  for (const auto& path : files) {
    const Bytes source = plim_test::readFile(path);
    const Bytes packed = compressWhole(source);
    // The spare byte keeps the destination pointer non-null for an empty file. The capacity passed
    // is still the exact source size, so output must fit with no slack.
    Bytes back(source.size() + 1);
    std::uint32_t length = static_cast<std::uint32_t>(source.size());
    ASSERT_EQ(ravo_uncompress(back.data(), &length, packed.data(),
                              static_cast<std::uint32_t>(packed.size())),
              STATUS_OK)
        << path;
    EXPECT_EQ(length, source.size());
    back.resize(length);
    EXPECT_EQ(back, source) << path;
  }
}

TEST(OneShot, DestinationTooSmallLeavesLengthAlone) {
  plim_test::Random rng(3);
  Bytes source = rng.bytes(3000);
  // The first 2000 bytes repeat a seven-letter pattern and the last 1000 stay random, so the input
  // has both compressible and incompressible parts.
  for (std::size_t i = 0; i < 2000; ++i) source[i] = 'a' + (i % 7);
  const Bytes packed = compressWhole(source);
  const auto n = static_cast<std::uint32_t>(source.size());

  Bytes out(packed.size());
  // The last capacity is one byte short of the known packed size, which relies on the same input
  // packing to the same length again.
  for (std::uint32_t capacity : {0u, 1u, static_cast<std::uint32_t>(packed.size() - 1)}) {
    std::uint32_t length = capacity;
    EXPECT_EQ(ravo_compress(out.data(), &length, source.data(), n), STATUS_BUFFER_ERROR)
        << capacity;
    EXPECT_EQ(length, capacity);
  }

  Bytes back(source.size());
  // Here the tightest failing capacity is 2999 for 3000 bytes of data.
  for (std::uint32_t capacity : {0u, n - 1}) {
    std::uint32_t length = capacity;
    EXPECT_EQ(ravo_uncompress(back.data(), &length, packed.data(),
                              static_cast<std::uint32_t>(packed.size())),
              STATUS_BUFFER_ERROR);
    EXPECT_EQ(length, capacity);
  }
}

TEST(OneShot, DamagedInputsAreRefused) {
  const Bytes source(5000, 'x');
  const Bytes packed = compressWhole(source);
  Bytes back(source.size());
  struct Case {
    const char* what;
    Bytes input;
    int status;
  };
  Bytes bad_check = packed;
  // The two header bytes, read as one big-endian number, must be a multiple of 31; flipping the
  // lowest bit moves that number by one, so it no longer is.
  bad_check[1] ^= 1;  // header check fails
  Bytes bad_trailer = packed;
  // This is the last byte of the checksum, so the compressed data itself is intact and only the
  // final comparison fails.
  bad_trailer.back() ^= 1;
  // Input that merely stops early is a buffer error, while bytes that are present but wrong are a
  // data error. Dropping 3 bytes cuts into the four-byte checksum.
  const Case cases[] = {
      {"empty source", {}, STATUS_BUFFER_ERROR},
      {"truncated", Bytes(packed.begin(), packed.end() - 3), STATUS_BUFFER_ERROR},
      {"header check", bad_check, STATUS_DATA_ERROR},
      {"trailer", bad_trailer, STATUS_DATA_ERROR},
  };
  for (const auto& c : cases) {
    Bytes dest(back.size());
    const auto capacity = static_cast<std::uint32_t>(dest.size());
    std::uint32_t length = capacity;
    const unsigned char dummy = 0;
    // An empty vector may return null from data(), so the empty case points at a dummy byte
    // instead.
    EXPECT_EQ(ravo_uncompress(dest.data(), &length, c.input.empty() ? &dummy : c.input.data(),
                              static_cast<std::uint32_t>(c.input.size())),
              c.status)
        << c.what;
    EXPECT_EQ(length, capacity) << c.what;
  }
}

TEST(OneShot, DictionaryStreamAsksForTheDictionary) {
  const unsigned char dictionary[] = "a dictionary of words";
  StreamRecord s{};
  ASSERT_EQ(deflateInit_(&s, 6, VERSION_STRING, STREAM_RECORD_SIZE), STATUS_OK);
  // The dictionary goes in before the first deflate call, and the minus one leaves out the
  // string's terminating zero.
  ASSERT_EQ(deflateSetDictionary(&s, dictionary, sizeof dictionary - 1), STATUS_OK);
  const unsigned char text[] = "words of a dictionary";
  unsigned char packed[128];
  s.in_next = text;
  s.in_left = sizeof text - 1;
  s.out_next = packed;
  s.out_left = sizeof packed;
  ASSERT_EQ(deflate(&s, FLUSH_FINISH), STATUS_STREAM_END);
  const std::uint32_t packed_length = s.out_total;
  ASSERT_EQ(deflateEnd(&s), STATUS_OK);

  unsigned char back[64];
  std::uint32_t length = sizeof back;
  // The one-call function takes no dictionary argument, so it can only report the need for one,
  // and length keeps the capacity.
  EXPECT_EQ(ravo_uncompress(back, &length, packed, packed_length), STATUS_NEED_DICTIONARY);
  EXPECT_EQ(length, sizeof back);
}

}  // namespace
