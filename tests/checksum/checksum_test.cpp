// Adler-32 and CRC-32 against published values and against plain
// one-byte-at-a-time references, over every short length and alignment and
// across the 5552-byte reduction boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "checksum_reference.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;

using plim_test::referenceAdler;
using plim_test::referenceCrc;

// Gives a literal the unsigned byte pointer the checksum functions take. The terminating zero is
// not counted, so each caller passes the length itself, 9 for "123456789".
const unsigned char* text(const char* s) {
  return reinterpret_cast<const unsigned char*>(s);
}

TEST(Checksums, PublishedValues) {
  EXPECT_EQ(crc32(0, text("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(crc32(0, text("The quick brown fox jumps over the lazy dog"), 43), 0x414FA339u);
  EXPECT_EQ(adler32(1, text("Wikipedia"), 9), 0x11E60398u);
  EXPECT_EQ(adler32(1, text("123456789"), 9), 0x091E01DEu);
}

// A null pointer asks for the start value, 1 for Adler-32 and 0 for CRC-32. Running value and
// length must both be ignored: length 100000 would fault if it were read.
TEST(Checksums, NullPointerGivesInitialValue) {
  for (std::uint32_t running : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    for (std::uint32_t length : {0u, 1u, 100000u}) {
      EXPECT_EQ(adler32(running, nullptr, length), 1u);
      EXPECT_EQ(crc32(running, nullptr, length), 0u);
    }
  }
}

// With a valid pointer, zero length is a different case from null: the running value comes back as
// it is. For Adler-32 that holds for 0xFFFFFFFF too, whose halves of 65535 must not be reduced to
// 14.
TEST(Checksums, EmptyInputKeepsRunningValue) {
  const unsigned char byte = 0;
  for (std::uint32_t running : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(adler32(running, &byte, 0), running);
    EXPECT_EQ(crc32(running, &byte, 0), running);
  }
}

TEST(Checksums, EveryShortLengthAndAlignmentMatchesReference) {
  plim_test::Random rng(1);
  const Bytes data = rng.bytes(600);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // The sum stays within 520, so offset 7 stops at length 513 and the 600 bytes are not overrun.
    for (std::size_t n = 0; n + offset <= 520; ++n) {
      const unsigned char* p = data.data() + offset;
      const auto u = static_cast<std::uint32_t>(n);
      ASSERT_EQ(crc32(0x12345678u, p, u), referenceCrc(0x12345678u, p, n)) << offset << "+" << n;
      // The start value splits into a = 0x34 and b = 0x12, so a mix-up of the two halves shows
      // even at length 0.
      ASSERT_EQ(adler32(0x00120034u, p, u), referenceAdler(0x00120034u, p, n))
          << offset << "+" << n;
    }
  }
}

// All 0xFF maximises both sums, the worst case for the delayed reduction;
// halves starting at 65535 (unreduced) are the worst running value.
TEST(Checksums, AdlerAroundTheReductionBoundary) {
  const Bytes ones(5552 * 7 + 33, 0xFF);
  for (std::uint32_t start : {1u, 0xFFF0FFF0u, 0xFFFFFFFFu}) {
    for (std::size_t n : {5551u, 5552u, 5553u, 5552u * 2, 5552u * 7 + 33}) {
      const auto u = static_cast<std::uint32_t>(n);
      const std::uint32_t whole = adler32(start, ones.data(), u);
      EXPECT_EQ(whole, referenceAdler(start, ones.data(), n)) << start << " " << n;
      for (std::size_t piece : {1u, 15u, 16u, 17u, 5551u, 5552u, 5553u}) {
        std::uint32_t running = start;
        for (std::size_t at = 0; at < n; at += piece) {
          // The last piece is cut to what remains. A piece longer than n becomes one call over the
          // whole.
          const std::size_t k = std::min(piece, n - at);
          running = adler32(running, ones.data() + at, static_cast<std::uint32_t>(k));
        }
        EXPECT_EQ(running, whole) << start << " " << n << " in pieces of " << piece;
      }
    }
  }
}

TEST(Checksums, PiecesEqualWhole) {
  plim_test::Random rng(7);
  const Bytes data = rng.bytes(200000);
  const auto n = static_cast<std::uint32_t>(data.size());
  const std::uint32_t crc_whole = crc32(0, data.data(), n);
  const std::uint32_t adler_whole = adler32(1, data.data(), n);
  EXPECT_EQ(crc_whole, referenceCrc(0, data.data(), data.size()));
  EXPECT_EQ(adler_whole, referenceAdler(1, data.data(), data.size()));
  for (int round = 0; round < 20; ++round) {
    // The null calls supply the start values, 0 and 1, although adler32 is passed 0 here.
    std::uint32_t crc = crc32(0, nullptr, 0), adler = adler32(0, nullptr, 0);
    for (std::uint32_t at = 0; at < n;) {
      // A draw of 0 leaves `at` where it is and makes an empty update, which must not change the
      // values. Draws above 5552 cross the reduction boundary inside one call.
      const std::uint32_t k = std::min(rng.between(0, 9000), n - at);
      crc = crc32(crc, data.data() + at, k);
      adler = adler32(adler, data.data() + at, k);
      at += k;
    }
    EXPECT_EQ(crc, crc_whole);
    EXPECT_EQ(adler, adler_whole);
  }
}

TEST(Checksums, CorpusMatchesReference) {
  const auto files = plim_test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << plim_test::sharedDir();
  for (const auto& path : files) {
    const Bytes data = plim_test::readFile(path);
    // The exported functions take a 32-bit length, so a corpus file must stay below 4 GiB.
    const auto n = static_cast<std::uint32_t>(data.size());
    EXPECT_EQ(crc32(0, data.data(), n), referenceCrc(0, data.data(), data.size())) << path;
    EXPECT_EQ(adler32(1, data.data(), n), referenceAdler(1, data.data(), data.size())) << path;
  }
}

}  // namespace
