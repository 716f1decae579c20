#include "platform/sound_player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace platform {
namespace {

#ifdef __APPLE__
TEST(SoundPlayerTest, IsAfplay) { EXPECT_EQ(SoundPlayer(), "afplay"); }
#else
// The players present in two PATH directories, and the one chosen: the preferred name
// wins wherever on PATH it is.
TEST(SoundPlayerTest, FirstOfPaplayPwPlayAplayOnPath) {
  struct Case {
    std::vector<std::string> first_dir, second_dir;
    std::string want;
  } cases[] = {
      {{}, {}, "paplay"},
      {{"aplay"}, {}, "aplay"},
      {{"aplay"}, {"pw-play"}, "pw-play"},
      {{"aplay", "pw-play"}, {"paplay"}, "paplay"},
      {{}, {"aplay"}, "aplay"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    for (const auto& n : c.first_dir) testutil::WriteScript(dir.Join("a/" + n), "exit 0\n");
    for (const auto& n : c.second_dir) testutil::WriteScript(dir.Join("b/" + n), "exit 0\n");
    testutil::ScopedEnv path("PATH", dir.Join("a") + ":" + dir.Join("b"));
    EXPECT_EQ(SoundPlayer(), c.want) << c.want;
  }
}
#endif

}  // namespace
}  // namespace platform
