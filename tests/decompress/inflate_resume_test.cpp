// A decompressor started at a block boundary with the history before it
// decodes the rest exactly as one that decoded everything: streams cut at
// a sync flush (a boundary on a byte) and at an arbitrary bit of a
// stream of stored and fixed blocks, with histories shorter and longer
// than the window, raw and wrapped.
#include <gtest/gtest.h>

#include "decompress/inflate_resume.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;

// deflate of first with FLUSH_SYNC, then second with FLUSH_FINISH: the
// boundary is where the first part's output ends.
Bytes twoParts(const Bytes& first, const Bytes& second, int window_bits, std::size_t* boundary) {
  StreamRecord z{};
  EXPECT_EQ(deflateInit2(&z, 6, METHOD_DEFLATED, window_bits, 8, STRATEGY_DEFAULT), STATUS_OK);
  Bytes out(first.size() + second.size() + 1024);
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  z.in_next = first.data();
  z.in_left = static_cast<std::uint32_t>(first.size());
  EXPECT_EQ(deflate(&z, FLUSH_SYNC), STATUS_OK);
  *boundary = z.out_total;
  z.in_next = second.data();
  z.in_left = static_cast<std::uint32_t>(second.size());
  EXPECT_EQ(deflate(&z, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(z.out_total);
  deflateEnd(&z);
  return out;
}

Bytes inflateFrom(const Bytes& stream, std::size_t at, int window_bits, const Bytes& history,
                  std::uint32_t check, int* status) {
  StreamRecord z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), STATUS_OK);
  EXPECT_EQ(plim::inflateResumeAt(&z, 0, 0, history.data(),
                                  static_cast<std::uint32_t>(history.size()), check),
            STATUS_OK);
  Bytes out(1 << 20);
  z.in_next = stream.data() + at;
  z.in_left = static_cast<std::uint32_t>(stream.size() - at);
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  *status = inflate(&z, FLUSH_NONE);
  out.resize(z.out_total);
  inflateEnd(&z);
  return out;
}

TEST(InflateResume, AtASyncFlushWithTheHistoryBefore) {
  plim_test::Random rng(5);
  Bytes text;
  for (int i = 0; i < 6000; ++i)
    text.push_back(static_cast<unsigned char>('a' + rng.between(0, 5)));
  for (int window_bits : {-15, -9, 15, 9}) {
    for (std::size_t cut : {100u, 400u, 3000u}) {
      const Bytes first(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
      const Bytes second(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end());
      std::size_t boundary = 0;
      const Bytes stream = twoParts(first, second, window_bits, &boundary);
      const std::uint32_t check =
          adler32(adler32(0, nullptr, 0), first.data(), static_cast<std::uint32_t>(first.size()));
      int status = 0;
      EXPECT_EQ(inflateFrom(stream, boundary, window_bits, first, check, &status), second)
          << window_bits << " " << cut;
      EXPECT_EQ(status, STATUS_STREAM_END);
      // Without the history the distances into it are too far back.
      EXPECT_NE(inflateFrom(stream, boundary, window_bits, {}, check, &status), second);
      // A wrong check value shows at the trailer of a wrapped stream.
      if (window_bits > 0) {
        inflateFrom(stream, boundary, window_bits, first, check ^ 1, &status);
        EXPECT_EQ(status, STATUS_DATA_ERROR);
      }
    }
  }
}

// A boundary inside a byte: after a fixed block, which may end at any bit.
TEST(InflateResume, AtABitInsideAByte) {
  // A fixed block of the literal 'x' (8-bit code 0x30 + 'x') and its end
  // (7 zero bits), 18 bits with the header; then the final fixed block.
  struct Writer {
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t total = 0;
    void put(std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) {
        bits |= ((v >> i) & 1u) << count;
        ++total;
        if (++count == 8) {
          out.push_back(static_cast<unsigned char>(bits));
          bits = 0;
          count = 0;
        }
      }
    }
    void code(std::uint32_t c, int n) {  // Huffman codes go most significant bit first
      for (int i = n - 1; i >= 0; --i) put((c >> i) & 1u, 1);
    }
  } w;
  w.put(0, 1);
  w.put(1, 2);
  w.code(0x30 + 'x', 8);
  w.code(0, 7);
  const std::size_t boundary_bits = w.total;
  w.put(1, 1);
  w.put(1, 2);
  w.code(0x30 + 'y', 8);
  // A match of length 3 (code 257: 0000001), distance 1 (code 0: 00000).
  w.code(1, 7);
  w.code(0, 5);
  w.code(0, 7);
  if (w.count != 0) w.out.push_back(static_cast<unsigned char>(w.bits));
  ASSERT_NE(boundary_bits % 8, 0u);

  const std::size_t byte = boundary_bits / 8;
  const std::uint32_t used = boundary_bits % 8;
  StreamRecord z{};
  ASSERT_EQ(inflateInit2(&z, -15), STATUS_OK);
  const unsigned char history[1] = {'x'};
  ASSERT_EQ(plim::inflateResumeAt(&z, w.out[byte] >> used, 8 - used, history, 1, 0), STATUS_OK);
  unsigned char out[16];
  z.in_next = w.out.data() + byte + 1;
  z.in_left = static_cast<std::uint32_t>(w.out.size() - byte - 1);
  z.out_next = out;
  z.out_left = sizeof out;
  EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_STREAM_END);
  EXPECT_EQ(Bytes(out, out + z.out_total), (Bytes{'y', 'y', 'y', 'y'}));
  inflateEnd(&z);
}

}  // namespace
