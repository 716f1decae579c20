#include "platform/linux/sound_player.h"

#include <pwd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform {
namespace {

#ifndef __APPLE__
// The players present in two PATH directories, and the one chosen: the preferred name
// wins wherever on PATH it is. A root process with a console user chooses the same way;
// root with nobody at the console prefers aplay (no session to reach), then the others.
TEST(SoundPlayerTest, FirstOfThePreferredPlayersOnPath) {
  struct Case {
    std::vector<std::string> first_dir, second_dir;
    std::string want, want_root_alone;
  } cases[] = {
      {{}, {}, "paplay", "aplay"},
      {{"aplay"}, {}, "aplay", "aplay"},
      {{"aplay"}, {"pw-play"}, "pw-play", "aplay"},
      {{"aplay", "pw-play"}, {"paplay"}, "paplay", "aplay"},
      {{}, {"aplay"}, "aplay", "aplay"},
      {{"pw-play"}, {"paplay"}, "paplay", "paplay"},
      {{"pw-play"}, {}, "pw-play", "pw-play"},
  };
  const ConsoleUserInfo user{"nobody", 65534, 65534};
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("[{}] [{}]", fmt::join(c.first_dir, " "), fmt::join(c.second_dir, " ")));
    testutil::TempDir dir;
    for (const auto& n : c.first_dir) testutil::WriteScript(dir.Join("a/" + n), "exit 0\n");
    for (const auto& n : c.second_dir) testutil::WriteScript(dir.Join("b/" + n), "exit 0\n");
    testutil::ScopedEnv path("PATH", dir.Join("a") + ":" + dir.Join("b"));
    EXPECT_EQ(LinuxSoundPlayback(false, std::nullopt).program, c.want);
    EXPECT_EQ(LinuxSoundPlayback(false, user).program, c.want);
    EXPECT_EQ(LinuxSoundPlayback(true, user).program, c.want);
    EXPECT_EQ(LinuxSoundPlayback(true, std::nullopt).program, c.want_root_alone);
  }
}

TEST(SoundPlayerTest, OnlyRootPlaysAsTheConsoleUser) {
  const ConsoleUserInfo user{"nobody", 65534, 65533};
  for (auto p : {LinuxSoundPlayback(false, std::nullopt), LinuxSoundPlayback(false, user),
                 LinuxSoundPlayback(true, std::nullopt)}) {
    EXPECT_FALSE(p.spawn.credentials);
    EXPECT_FALSE(p.spawn.env);  // the process's own environment
  }
  auto p = LinuxSoundPlayback(true, user);
  ASSERT_TRUE(p.spawn.credentials);
  EXPECT_EQ(p.spawn.credentials->uid, 65534u);
  EXPECT_EQ(p.spawn.credentials->gid, 65533u);
  const auto& groups = p.spawn.credentials->groups;
  EXPECT_NE(std::find(groups.begin(), groups.end(), 65533u), groups.end());
  EXPECT_EQ(std::find(groups.begin(), groups.end(), 0u), groups.end());
  EXPECT_EQ(p.spawn.env, LinuxPlayerEnvironment(user));
}

// Nothing of root's environment gets through, whatever it holds.
TEST(SoundPlayerTest, PlayerEnvironmentIsFixedAndNamesTheUsersSession) {
  testutil::ScopedEnv preload("LD_PRELOAD", "/nonexistent/evil.so");
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/0");
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string home = nobody->pw_dir;
  EXPECT_EQ(
      LinuxPlayerEnvironment({"nobody", 65534, 65534}),
      (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "USER=nobody",
                                "LOGNAME=nobody", "XDG_RUNTIME_DIR=/run/user/65534"}));
  // A name the password database does not know still gets a usable environment.
  EXPECT_EQ(LinuxPlayerEnvironment({"korvalen-no-such-user", 4242, 4242})[1], "HOME=/");
}
#endif

}  // namespace
}  // namespace platform
