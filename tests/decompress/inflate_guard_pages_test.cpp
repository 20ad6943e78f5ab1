// No read or write outside the caller's buffers: every call's input and
// output end exactly at an inaccessible page, so an access one byte past
// either faults at once, also in builds without the sanitizers.  The
// streams are the corpus as plim's own compressor writes it and the
// independent vectors, decoded in one call and one byte at a time; the
// malformed streams run the same way in inflate_malformed_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inflate_runner.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;
using plim_test::InflateOptions;
using plim_test::InflateResult;

// Decodes in one call (in and out exactly the sizes needed) and one byte
// per call, guarded, and checks the output.
void decodeGuarded(const Bytes& stream, int window_bits, const Bytes& expected, bool bytewise) {
  InflateOptions o;
  o.window_bits = window_bits;
  o.guarded = true;
  o.out_chunk = expected.empty() ? 1 : expected.size();
  InflateResult r = plim_test::inflateAll(stream, o);
  EXPECT_EQ(r.status, STATUS_STREAM_END) << "whole";
  EXPECT_TRUE(r.output == expected) << "whole";
  EXPECT_EQ(r.consumed, stream.size()) << "whole";
  if (!bytewise) return;
  o.in_chunk = o.out_chunk = 1;
  r = plim_test::inflateAll(stream, o);
  EXPECT_EQ(r.status, STATUS_STREAM_END) << "one byte per call";
  EXPECT_TRUE(r.output == expected) << "one byte per call";
  EXPECT_EQ(r.consumed, stream.size()) << "one byte per call";
}

TEST(GuardPages, CorpusAsPlimWritesIt) {
  const auto files = plim_test::corpusFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const Bytes data = plim_test::readFile(path);
#ifdef PLIM_TEST_SANITIZE
    // A subset: byte by byte only for the small files.
    const bool bytewise = data.size() <= 40000;
#else
    const bool bytewise = true;
#endif
    SCOPED_TRACE(path.filename().string());
    {
      SCOPED_TRACE("raw, level 6");
      decodeGuarded(plim_test::compressedStream(data, 6, -15), -15, data, bytewise);
    }
    {
      SCOPED_TRACE("wrapped, level 1, window 2^10");
      decodeGuarded(plim_test::compressedStream(data, 1, 10), 10, data, bytewise);
    }
  }
}

TEST(GuardPages, IndependentVectors) {
  const auto dir = plim_test::sharedDir() / "vectors";
  int decoded = 0;
  for (const char* name :
       {"ab-70k.L1.rfc1951", "ab-70k.L12.rfc1951", "zeros-100k.L1.rfc1951", "words-far.L6.rfc1951",
        "random-300k.L6.rfc1951", "sum.L6.rfc1950", "one-byte.L6.rfc1950", "empty.L6.rfc1950",
        "geo.protodata.L12.rfc1951"}) {
    const std::string n = name;
    const std::string base = n.substr(0, n.find(".L"));
    const auto input = dir / "inputs" / base;
    const Bytes original = plim_test::readFile(
        std::filesystem::exists(input) ? input : plim_test::sharedDir() / "corpus" / base);
    const Bytes stream = plim_test::readFile(dir / name);
    ASSERT_FALSE(stream.empty()) << name;
    SCOPED_TRACE(n);
    decodeGuarded(stream, n.find("1950") != std::string::npos ? 15 : -15, original, true);
    ++decoded;
  }
  EXPECT_EQ(decoded, 9);
}

}  // namespace
