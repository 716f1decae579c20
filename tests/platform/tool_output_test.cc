#include "platform/tool_output.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform {
namespace {

// A tool's failure carries its exit and the last line it wrote to standard error; one
// that hangs is killed at the limit.
TEST(OutputVolumeTest, ToolFailuresAreNamed) {
  SKIP_ON_MACOS("shell scripts on a temporary PATH");
  testutil::TempDir bin;
  testutil::WriteScript(
      bin.Join("failing"),
      "echo 'cookie warning' >&2\necho 'Connection failure: refused' >&2\nexit 1\n");
  testutil::WriteScript(bin.Join("hanging"), "export PATH=/usr/bin:/bin\nexec sleep 60\n");
  testutil::ScopedEnv path("PATH", bin.path());

  auto failed = ToolOutput("pactl get-sink-mute", "failing", {}, {}, std::chrono::seconds(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "pactl get-sink-mute: exit status 1: Connection failure: refused");

  auto hung = ToolOutput("pactl info", "hanging", {}, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "pactl info: did not end within 200 ms");
}

}  // namespace
}  // namespace platform
