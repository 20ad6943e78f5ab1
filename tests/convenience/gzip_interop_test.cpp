// gzip files written by the file layer, read by a reader that shares no
// code with the library.
#include <gtest/gtest.h>

#include <string>

#include "gzfile_test_support.h"
#include "gzip_member_reader.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::Bytes;

TEST(GzipInterop, WrittenFilesReadIndependently) {
  plim_test::TempDir dir;
  Bytes data;
  const auto files = plim_test::corpusFiles();
  for (const auto& f : files) {
    const Bytes b = plim_test::readFile(f);
    // At most the first 20000 bytes of each file are used.
    data.insert(data.end(), b.begin(),
                b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 20000)));
  }
  // With no corpus the test still runs, on generated bytes.
  if (data.empty()) data = plim_test::Random(8).bytes(100000);
  for (int level = 0; level <= 9; ++level) {
    const std::string digit(1, static_cast<char>('0' + level));
    const std::string mode = "wb" + digit;
    const auto path = dir.file(digit + ".gz");
    CompressedFile* f = gzopen(path.c_str(), mode.c_str());
    ASSERT_NE(f, nullptr);
    // Uneven writes, with a sync flush in the middle.
    std::size_t at = 0;
    // Each level gets its own seed, so the write boundaries are not tied to one sequence.
    plim_test::Random rng(static_cast<std::uint64_t>(level) + 1);
    while (at < data.size()) {
      const auto n = static_cast<std::uint32_t>(
          std::min<std::size_t>(rng.between(1, 30000), data.size() - at));
      ASSERT_EQ(gzwrite(f, data.data() + at, n), static_cast<int>(n));
      at += n;
      // Holds only for the write that carries at past the midpoint. With 100 bytes, a step from 40
      // to 60 gives 60 > 50 and 40 <= 50, while later writes start above 50.
      if (at > data.size() / 2 && at - n <= data.size() / 2) {
        ASSERT_EQ(gzflush(f, FLUSH_SYNC), STATUS_OK);
      }
    }
    // The handle is closed before the file is read back, since the end of the stream and the
    // trailer are written on close.
    ASSERT_EQ(gzclose(f), STATUS_OK);
    EXPECT_TRUE(plim_test::readGzipMember(plim_test::readFile(path), mode) == data) << mode;
  }
}

}  // namespace
