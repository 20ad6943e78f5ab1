// The file layer's own bookkeeping, from inside.
#include <gtest/gtest.h>

#include "convenience/file.h"
#include "plim.h"
#include "test_support.h"

namespace {

// When the file refuses data, gzwrite stops early; the CRC that will go in
// the trailer must cover exactly the bytes it took, not all it was offered.
TEST(GzWriteInternal, CrcCoversOnlyTheBytesTaken) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CompressedFile* f = gzopen("/dev/full", "wb0");
  ASSERT_NE(f, nullptr);
  const plim_test::Bytes data = plim_test::Random(4).bytes(1 << 20);
  const int taken = gzwrite(f, data.data(), static_cast<std::uint32_t>(data.size()));
  ASSERT_GE(taken, 0);
  ASSERT_LT(static_cast<std::size_t>(taken), data.size());
  EXPECT_EQ(f->last_status, STATUS_FILE_ERROR);
  EXPECT_EQ(f->running_crc, crc32(0, data.data(), static_cast<std::uint32_t>(taken)));
  EXPECT_EQ(gzclose(f), STATUS_FILE_ERROR);
}

}  // namespace
