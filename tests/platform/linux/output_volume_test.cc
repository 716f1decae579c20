#include "platform/linux/output_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/host.h"
#include "platform/linux/sound_player.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

namespace platform {
namespace {

const ConsoleUserInfo kNobodyUser{"nobody", 65534, 65534};

TEST(OutputVolumeTest, ParsesPactlAnswers) {
  struct Case {
    std::string text;
    std::vector<double> want;  // empty: an error
  } cases[] = {
      {"Volume: front-left: 6553 /  10% / -60.00 dB,   front-right: 6000 /   9% / -62.30 dB\n"
       "        balance -0.08\n",
       {6553 / 65536.0, 6000 / 65536.0}},
      {"Volume: mono: 65536 / 100% / 0.00 dB\n", {1.0}},
      {"Volume: front-left: 98304 / 150% / 10.57 dB,   front-right: 98304 / 150% / 10.57 dB\n",
       {1.5, 1.5}},
      {"Connection failure: Connection refused\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePactlVolume(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ParsePactlMute("Mute: yes\n"), true);
  EXPECT_EQ(ParsePactlMute("Mute: no\n"), false);
  EXPECT_FALSE(ParsePactlMute("Stummschaltung: ja\n"));
}

#ifndef __APPLE__
// pactl runs where the player runs: as the process, or for root as the console user with
// the player's identity and environment; without pactl there is no control at all.
TEST(OutputVolumeTest, LinuxPactlRunsAsThePlayerDoes) {
  testutil::TempDir bin;
  {
    testutil::ScopedEnv path("PATH", bin.path());
    auto none = LinuxVolumeSpawn(false, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(kNoVolumeControl));
    EXPECT_EQ(none.error().text(), "no output volume control: pactl not found on PATH");
  }
  testutil::WriteScript(bin.Join("pactl"), "exit 0\n");
  testutil::ScopedEnv path("PATH", bin.path());

  auto self = LinuxVolumeSpawn(false, kNobodyUser);
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->credentials);
  EXPECT_FALSE(self->env);

  auto nobody_there = LinuxVolumeSpawn(true, std::nullopt);
  ASSERT_FALSE(nobody_there);
  EXPECT_FALSE(nobody_there.error().Is(kNoVolumeControl));

  auto as_user = LinuxVolumeSpawn(true, kNobodyUser);
  ASSERT_TRUE(as_user);
  auto player = LinuxSoundPlayback(true, kNobodyUser).spawn;
  ASSERT_TRUE(as_user->credentials);
  EXPECT_EQ(as_user->credentials->uid, player.credentials->uid);
  EXPECT_EQ(as_user->credentials->gid, player.credentials->gid);
  EXPECT_EQ(as_user->credentials->groups, player.credentials->groups);
  EXPECT_EQ(as_user->env, player.env);
}
#endif
// pactl is read in C whatever the user's language; a restore whose volume is refused
// (the sink has another number of channels by now) still gives the mute state back.
TEST(OutputVolumeTest, LinuxPactlIsReadUntranslatedAndMuteIsRestoredAfterAFailedVolume) {
  SKIP_ON_MACOS("a shell script on a temporary PATH");
  testutil::TempDir bin;
  const std::string log = bin.Join("calls");
  testutil::WriteScript(
      bin.Join("pactl"),
      "PATH=/usr/bin:/bin\n"
      "echo \"$LC_ALL $*\" >> " +
          log +
          "\n"
          "case \"$1\" in\n"
          "get-sink-volume) echo 'Volume: front-left: 65536 / 100% / 0.00 dB' ;;\n"
          "get-sink-mute) [ \"$LC_ALL\" = C ] && echo 'Mute: yes' || "
          "echo 'Mute: ja' ;;\n"
          "set-sink-volume) echo 'Failure: Invalid argument' >&2; exit 1 ;;\n"
          "esac\n");
  testutil::ScopedEnv path("PATH", bin.path());
  testutil::ScopedEnv lang("LC_ALL", "de_DE.UTF-8");

  auto got = LinuxGetOutputVolume({});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (OutputVolume{{1.0}, true}));

  testutil::WriteFile(log, "");
  auto restored = LinuxSetOutputVolume({}, {{0.5, 0.5, 0.5}, false});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(),
            "pactl set-sink-volume: exit status 1: Failure: Invalid argument");
  EXPECT_EQ(testutil::ReadFile(log),
            "C set-sink-volume @DEFAULT_SINK@ 32768 32768 32768\n"
            "C set-sink-mute @DEFAULT_SINK@ 0\n");
}

// Root reads the volume of the owner it is given, whoever is at the console, and gives
// it back to that user even when the console has changed hands since (a switch of user
// during an alarm): pactl runs as that user. Without an owner there is no one to ask.
TEST(OutputVolumeTest, LinuxRootReachesTheOwnersVolumeWhoeverIsAtTheConsole) {
  SKIP_ON_MACOS("a shell script on a temporary PATH");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run pactl as another user";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string log = dir.Join("calls");
  testutil::WriteFile(log, "", 0666);
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  testutil::WriteScript(dir.Join("pactl"),
                        "PATH=/usr/bin:/bin\n"
                        "echo \"$(id -u) $1\" >> " +
                            log +
                            "\n"
                            "case \"$1\" in\n"
                            "get-sink-volume) echo 'Volume: front-left: 32768 / 50% / 0 dB' ;;\n"
                            "get-sink-mute) echo 'Mute: yes' ;;\n"
                            "esac\n");
  const std::string seat = dir.Join("root/run/systemd/seats/seat0");
  testutil::WriteFile(seat, "ACTIVE_UID=0\n");  // someone else than the owner
  testutil::ScopedEnv path("PATH", dir.path());
  testutil::ScopedEnv sysroot("KORVALEN_SYSROOT", dir.Join("root"));
  LinuxHost host;

  auto saved = host.GetOutputVolume(kNobodyUser);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->owner, kNobodyUser);
  const std::string owner_uid = std::to_string(kNobodyUser.uid);
  EXPECT_EQ(testutil::ReadFile(log),
            owner_uid + " get-sink-volume\n" + owner_uid + " get-sink-mute\n");
  auto none = host.GetOutputVolume(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no owner whose sound server to reach");
  for (std::string now : {"", "ACTIVE_UID=0\n"}) {  // nobody at the console, then root
    SCOPED_TRACE(now);
    testutil::WriteFile(seat, now);
    testutil::WriteFile(log, "", 0666);
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    ASSERT_TRUE(host.SetOutputVolume(*saved));
    const std::string uid = std::to_string(kNobodyUser.uid);
    EXPECT_EQ(testutil::ReadFile(log), uid + " set-sink-volume\n" + uid + " set-sink-mute\n");
  }
}
// Against a real sound server: what is read is what was set, per channel and exactly,
// so a restore gives back an unbalanced volume as it was.
TEST(OutputVolumeTest, LinuxReadsAndSetsARealServerExactly) {
  SKIP_ON_MACOS("PulseAudio");
  if (auto why = testutil::PulseServer::Unavailable()) GTEST_SKIP() << *why;
  testutil::PulseServer server;
  ASSERT_TRUE(server.Start());
  const auto as = server.ClientSpawn();

  const OutputVolume unbalanced{{6554 / 65536.0, 6000 / 65536.0}, true};
  ASSERT_TRUE(LinuxSetOutputVolume(as, unbalanced));
  auto got = LinuxGetOutputVolume(as);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, unbalanced);
  EXPECT_NE(server.Pactl({"get-sink-volume", testutil::PulseServer::kSink}).find("6000 /"),
            std::string::npos);

  // One channel sets all.
  ASSERT_TRUE(LinuxSetOutputVolume(as, {{1.0}, false}));
  got = LinuxGetOutputVolume(as);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (OutputVolume{{1.0, 1.0}, false}));
}

}  // namespace
}  // namespace platform
