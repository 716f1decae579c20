/*
 * Runs the test-alert command and the sound listing in-process and compares what they write to a
 * string stream. The fixture builds on a fake player, so what was played can be read back through
 * Played(). Most tests hand RunTestAlert a ready Config, while one uses the overload without it,
 * which reads the file under HOME.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "actions/fake_player.h"
#include "cli/commands.h"

namespace cli {
namespace {

class TestAlertTest : public actions_test::FakePlayerTest {
 protected:
  // Enables the sound action and leaves the rest of the Config at its defaults, so the tests see
  // exactly one action fired.
  config::Config Sound(std::string file) {
    config::Config cfg;
    cfg.Actions.Sound = {.Enabled = true, .File = std::move(file)};
    return cfg;
  }
};

TEST_F(TestAlertTest, NoActionsConfigured) {
  std::ostringstream out;
  ASSERT_TRUE(RunTestAlert({}, config::Config{}, out));
  EXPECT_EQ(out.str(),
            "No actions configured. Run 'korvalen config init' to create a config file.\n");
  EXPECT_TRUE(Played().empty());
}

TEST_F(TestAlertTest, FiresTheSoundAndReportsOk) {
  RecordingPlayer();
  std::ostringstream out;
  ASSERT_TRUE(RunTestAlert({}, Sound("alarm_beep.wav"), out));
  EXPECT_EQ(out.str(), "Firing 1 action(s)...\n  sound... OK\n");
  EXPECT_EQ(Played().size(), 1u);
  // An embedded sound must leave no temporary file behind once the command has returned.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TestAlertTest, AFailingActionIsPrintedAndTheCommandSucceeds) {
  // This player exits 1 when its argument is not an existing file, which holds for nofile.wav. The
  // name has to reach it unchanged for the message below to match.
  Player("[ -f \"$1\" ] || exit 1\n");
  std::ostringstream out;
  ASSERT_TRUE(RunTestAlert({}, Sound("nofile.wav"), out));
  EXPECT_EQ(out.str(), "Firing 1 action(s)...\n  sound... FAILED: " + player_ +
                           " nofile.wav: exit status 1\n");
}

TEST_F(TestAlertTest, LoadsTheConfigurationFile) {
  RecordingPlayer();
  testutil::ScopedEnv home("HOME", dir_.Join("home"));
  const std::string sound = dir_.Join("alarm.wav");
  testutil::WriteFile(sound, "RIFF");
  testutil::WriteFile(dir_.Join("home/.korvalen/config.json"),
                      R"({"actions": {"sound": {"enabled": true, "file": ")" + sound + "\"}}}");
  std::ostringstream out;
  ASSERT_TRUE(RunTestAlert({}, out));
  EXPECT_EQ(out.str(), "Firing 1 action(s)...\n  sound... OK\n");
  EXPECT_EQ(Played(), std::vector<std::string>{sound});

  // A file that does not parse fails the command before anything is printed, even the "Firing"
  // line.
  testutil::WriteFile(dir_.Join("home/.korvalen/config.json"), "{not json");
  std::ostringstream bad;
  EXPECT_FALSE(RunTestAlert({}, bad));
  EXPECT_EQ(bad.str(), "");
}

TEST(ListSoundsTest, PrintsTheEmbeddedNames) {
  std::ostringstream out;
  ListSounds(out);
  EXPECT_EQ(out.str(),
            "Available embedded alarm sounds:\n"
            "  alarm_urgent.wav\n"
            "  alarm_siren.wav\n"
            "  alarm_beep.wav\n"
            "\n"
            "Use these names in config.json under actions.sound.file,\n"
            "or pass as --sound-file flag to the watch command.\n");
}

}  // namespace
}  // namespace cli
