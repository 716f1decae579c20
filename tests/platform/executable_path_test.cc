/*
 * Checks that the reported path is absolute, ends in this test binary's name and points to an
 * existing file.
 */
#include "platform/executable_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = platform::ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  ASSERT_TRUE(path->starts_with("/")) << *path;
  EXPECT_TRUE(path->ends_with("/platform_tests")) << *path;
  struct stat st;
  EXPECT_EQ(::stat(path->c_str(), &st), 0);
}

}  // namespace
