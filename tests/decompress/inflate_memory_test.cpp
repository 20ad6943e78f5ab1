// Allocation failures: a hook that fails the k-th request, for every k,
// over streams with fixed, dynamic and stored blocks.  The failing call
// returns STATUS_MEMORY_ERROR (at init or while decoding); later calls
// either go on and finish the stream (the failures that consumed nothing:
// a fixed block's code decoder, a dynamic header's code-length array) or
// keep failing; inflateEnd then leaves nothing allocated and nothing is
// freed twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "crafted_streams.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::AuditedAllocator;
using plim_test::BitWriter;
using plim_test::Bytes;
using plim_test::Token;

struct Stream {
  Bytes compressed;
  Bytes data;
};

// Fixed, dynamic (with codes longer than the 9-bit root, so sub-tables),
// stored, and dynamic again; wrapped.
Stream mixedStream() {
  plim_test::Random random(0x3E3);
  std::vector<Token> first = plim_test::randomTokens(random, 3000, 0, 32768);
  // Many distinct literals with skewed counts: long codes.
  std::vector<Token> second;
  for (int i = 0; i < 4000; ++i) {
    const std::uint32_t r = random.between(0, 1u << 14);
    const int rank = std::min(31, static_cast<int>(std::bit_width(r)) * 2);
    second.push_back(plim_test::literal(static_cast<unsigned char>(31 - rank)));
  }
  for (int c = 0; c < 256; ++c) second.push_back(plim_test::literal(static_cast<unsigned char>(c)));
  std::vector<Token> third = plim_test::randomTokens(random, 2000, 7000, 32768);
  BitWriter w;
  Stream s;
  plim_test::fixedBlock(w, first, false);
  s.data = plim_test::expand(first);
  plim_test::dynamicBlock(w, second, false);
  const Bytes two = plim_test::expand(second, s.data);
  s.data.insert(s.data.end(), two.begin(), two.end());
  plim_test::storedBlock(w, Bytes(s.data.begin(), s.data.begin() + 500), false);
  s.data.insert(s.data.end(), s.data.begin(), s.data.begin() + 500);
  plim_test::dynamicBlock(w, third, true);
  const Bytes three = plim_test::expand(third, s.data);
  s.data.insert(s.data.end(), three.begin(), three.end());
  s.compressed = plim_test::wrapStream(w.finish(), s.data);
  return s;
}

enum class Outcome { INIT_FAILED, FINISHED, STUCK, NO_FAILURE };

// Decodes with the k-th allocation failing, in_chunk bytes per call, and
// keeps calling after the failure.
Outcome decodeFailingAt(const Stream& s, int k, std::size_t in_chunk, int* requests = nullptr) {
  AuditedAllocator allocator(k);
  StreamRecord z{};
  allocator.install(z);
  const int init = inflateInit(&z);
  if (init != STATUS_OK) {
    EXPECT_EQ(init, STATUS_MEMORY_ERROR);
    EXPECT_EQ(z.internal, nullptr);
    return Outcome::INIT_FAILED;
  }
  Bytes out(s.data.size() + 16);
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  std::size_t position = 0;
  bool failed = false;
  int status = STATUS_OK;
  for (;;) {
    const std::size_t n = std::min(in_chunk, s.compressed.size() - position);
    z.in_next = s.compressed.data() + position;
    z.in_left = static_cast<std::uint32_t>(n);
    status = inflate(&z, FLUSH_NONE);
    position += n - z.in_left;
    if (status == STATUS_MEMORY_ERROR) {
      EXPECT_FALSE(failed) << "a second memory failure without a failing request";
      failed = true;
      continue;
    }
    if (status == STATUS_STREAM_END || status == STATUS_DATA_ERROR) break;
    if (position == s.compressed.size() && status == STATUS_BUFFER_ERROR) break;
  }
  Outcome outcome;
  if (status == STATUS_STREAM_END) {
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + z.out_total) == s.data);
    outcome = failed ? Outcome::FINISHED : Outcome::NO_FAILURE;
  } else {
    EXPECT_TRUE(failed);
    EXPECT_EQ(status, STATUS_DATA_ERROR);
    outcome = Outcome::STUCK;
    // A reset recovers the stream.
    EXPECT_EQ(inflateReset(&z), STATUS_OK);
  }
  EXPECT_EQ(inflateEnd(&z), STATUS_OK);
  EXPECT_EQ(allocator.live(), 0u);
  EXPECT_EQ(allocator.badFrees(), 0);
  if (requests != nullptr) *requests = allocator.requests();
  return outcome;
}

TEST(InflateMemory, EveryFailingRequestIsReportedAndNothingLeaks) {
  const Stream s = mixedStream();
  int total = 0;
  ASSERT_EQ(decodeFailingAt(s, 0, s.compressed.size(), &total), Outcome::NO_FAILURE);
  ASSERT_GT(total, 20);  // init, fixed decoder, two dynamic headers with sub-tables
  for (std::size_t in_chunk : {s.compressed.size(), std::size_t{1}, std::size_t{37}}) {
    int init_failed = 0, finished = 0, stuck = 0;
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE("request " + std::to_string(k) + " fails, in " + std::to_string(in_chunk));
      switch (decodeFailingAt(s, k, in_chunk)) {
        case Outcome::INIT_FAILED:
          ++init_failed;
          break;
        case Outcome::FINISHED:
          ++finished;
          break;
        case Outcome::STUCK:
          ++stuck;
          break;
        case Outcome::NO_FAILURE:
          ADD_FAILURE() << "request " << k << " never made";
          break;
      }
    }
    EXPECT_EQ(init_failed, 3);  // the state, the block decoder, the window
    EXPECT_GE(finished, 3);     // fixed decoder and two code-length arrays
    EXPECT_GE(stuck, 6);
  }
}

TEST(InflateMemory, HooksNeedNotZeroTheirMemory) {
  // The audited allocator fills every block with garbage; a second stream
  // on the same record must not see the first one's window either.
  const Stream s = mixedStream();
  AuditedAllocator allocator;
  StreamRecord z{};
  allocator.install(z);
  ASSERT_EQ(inflateInit(&z), STATUS_OK);
  for (int round = 0; round < 2; ++round) {
    Bytes out(s.data.size());
    z.in_next = s.compressed.data();
    z.in_left = static_cast<std::uint32_t>(s.compressed.size());
    z.out_next = out.data();
    z.out_left = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_STREAM_END);
    EXPECT_TRUE(out == s.data);
    inflateReset(&z);
  }
  inflateEnd(&z);
}

}  // namespace
