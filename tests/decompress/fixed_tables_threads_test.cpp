// The fixed decoding tables are built on first use, once per process.  Many
// threads, released together from a barrier, decode their first fixed block
// at the same moment; all must see complete tables.  A program of its own,
// so that nothing has built the tables before.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "crafted_streams.h"
#include "decompress/decode_tables.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;

TEST(FixedTables, ManyThreadsBuildThemAtOnce) {
  ASSERT_FALSE(plim::tablesFixedReady()) << "something built the fixed tables before the test";

  plim_test::Random random(0x7EAD);
  const auto tokens = plim_test::randomTokens(random, 20000, 0, 32768);
  const Bytes expected = plim_test::expand(tokens);
  plim_test::BitWriter w;
  plim_test::fixedBlock(w, tokens, true);
  const Bytes raw = w.finish();

  constexpr int THREADS = 16;
  std::barrier start(THREADS);
  std::vector<int> statuses(THREADS, STATUS_OK);
  std::vector<Bytes> outputs(THREADS, Bytes(expected.size() + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      StreamRecord z{};
      inflateInit2(&z, -15);
      z.in_next = raw.data();
      z.in_left = static_cast<std::uint32_t>(raw.size());
      z.out_next = outputs[t].data();
      z.out_left = static_cast<std::uint32_t>(outputs[t].size());
      start.arrive_and_wait();
      statuses[t] = inflate(&z, FLUSH_NONE);
      outputs[t].resize(z.out_total);
      inflateEnd(&z);
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(plim::tablesFixedReady());
  EXPECT_EQ(plim::tablesFixedPoolLeft(), 0u);
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(statuses[t], STATUS_STREAM_END) << "thread " << t;
    EXPECT_TRUE(outputs[t] == expected) << "thread " << t;
  }
}

}  // namespace
