#include "platform/darwin/sound_player.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/darwin/host.h"
#include "support/test_util.h"

namespace platform {
namespace {

// afplay by its path. Root plays it as the console user in that user's session, as the
// volume is set, so it plays on the device the user listens to, at the volume the guard
// set there; otherwise it runs as the process is.
TEST(SoundPlayerTest, MacOSPlaysWithAfplayAsTheConsoleUserWhenRoot) {
  const ConsoleUserInfo amy{"amy", 501, 20};
  for (auto p : {DarwinSoundPlayback(false, std::nullopt), DarwinSoundPlayback(false, amy),
                 DarwinSoundPlayback(true, std::nullopt), DarwinHost(nullptr).SoundPlayer()}) {
    EXPECT_EQ(p.program, "/usr/bin/afplay");
    EXPECT_TRUE(p.launcher.empty());
    EXPECT_FALSE(p.listener);
    EXPECT_FALSE(p.spawn.credentials);
    EXPECT_FALSE(p.spawn.env);
  }
  auto p = DarwinSoundPlayback(true, amy);
  EXPECT_EQ(p.program, "/usr/bin/afplay");
  EXPECT_EQ(p.launcher, (std::vector<std::string>{"/bin/launchctl", "asuser", "501",
                                                  "/usr/bin/sudo", "-u", "amy"}));
  EXPECT_EQ(p.listener, amy);
  EXPECT_FALSE(p.spawn.credentials) << "launchctl asuser needs root";
}

}  // namespace
}  // namespace platform
