// The C++ examples of README.md, built as they stand (readme_examples.cmake
// takes them out at build time) and run in a directory of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "plim.hpp"
#include "test_support.h"

#include "readme_examples.inc"

namespace {

TEST(Readme, TheCxxExamplesBuildAndRun) {
  plim_test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_GE(std::size(readmeExamples), 4u);
  for (auto example : readmeExamples) EXPECT_NO_THROW(example());
  std::filesystem::current_path(previous);
}

}  // namespace
