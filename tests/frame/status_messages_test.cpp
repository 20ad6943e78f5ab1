// The status texts and the default hooks, from inside the library.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/frame.h"

namespace {

TEST(StatusMessages, TableIndexedByTwoMinusStatus) {
  const struct {
    int status;
    const char* text;
  } expected[] = {
      {STATUS_NEED_DICTIONARY, "need dictionary"},
      {STATUS_STREAM_END, "stream end"},
      {STATUS_OK, ""},
      {STATUS_FILE_ERROR, "file error"},
      {STATUS_STREAM_ERROR, "stream error"},
      {STATUS_DATA_ERROR, "data error"},
      {STATUS_MEMORY_ERROR, "insufficient memory"},
      {STATUS_BUFFER_ERROR, "buffer error"},
      {STATUS_VERSION_ERROR, "incompatible version"},
  };
  for (const auto& e : expected) {
    EXPECT_STREQ(plim::statusMessages[2 - e.status], e.text) << e.status;
    // Compares pointers, not text: statusText must hand back the table's own entry.
    EXPECT_EQ(plim::statusText(e.status), plim::statusMessages[2 - e.status]);
  }
  // Slot 9 is where status -7 lands, 2 - (-7) = 9. Status 3 would give index -1 and -100 would
  // give 102, so statusText has to answer those without indexing the table.
  EXPECT_STREQ(plim::statusMessages[9], "");
  EXPECT_STREQ(plim::statusText(3), "");
  EXPECT_STREQ(plim::statusText(-7), "");
  EXPECT_STREQ(plim::statusText(-100), "");
}

TEST(DefaultHooks, ZeroFilledBlocksFromTheCAllocator) {
  // The size is the product of the two counts, 100 * 7 = 700 bytes, and the loop checks every one
  // for zero.
  auto* p = static_cast<unsigned char*>(plim::defaultAlloc(nullptr, 100, 7));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(p[i], 0) << i;
  plim::defaultFree(nullptr, p);
}

}  // namespace
