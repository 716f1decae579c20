/*
 * Checks that the status printout is a service line followed by the configuration loaded from a
 * temporary HOME, and how it ends when loading fails.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "support/test_util.h"

namespace cli {
namespace {

using testutil::WriteFile;

TEST(PrintStatus, TheServiceLineThenTheLoadedConfiguration) {
  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.path());
  const std::string defaults =
      testutil::ReadFile(std::string(KORVALEN_TEST_DATA) + "/default_config.json");

  std::ostringstream out;
  ASSERT_TRUE(PrintStatus(false, out));
  EXPECT_EQ(out.str(), "Service: not running\n" + defaults);

  WriteFile(home.Join(".korvalen/config.json"), R"({"cooldown_ms": 5})");
  // Empties the stream so the next checks see one call's output alone.
  out.str("");
  ASSERT_TRUE(PrintStatus(true, out));
  EXPECT_TRUE(out.str().starts_with("Service: running\n{\n")) << out.str();
  EXPECT_NE(out.str().find("\n  \"cooldown_ms\": 100,\n"), std::string::npos);  // loaded, bounded

  // A lone brace fails to parse; the service line is still printed, but the call returns false.
  WriteFile(home.Join(".korvalen/config.json"), "{");
  out.str("");
  EXPECT_FALSE(PrintStatus(true, out));
  EXPECT_EQ(out.str(), "Service: running\n");
}

}  // namespace
}  // namespace cli
