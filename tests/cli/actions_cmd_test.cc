#include <sstream>

#include <gtest/gtest.h>

#include "actions/fake_player.h"
#include "cli/commands.h"
#include "sounds/sounds.h"

namespace cli {
namespace {

class TestAlertTest : public actions_test::FakePlayerTest {
 protected:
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
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TestAlertTest, AFailingActionIsPrintedAndTheCommandSucceeds) {
  Player("exit 3\n");
  std::ostringstream out;
  ASSERT_TRUE(RunTestAlert({}, Sound("alarm_beep.wav"), out));
  EXPECT_TRUE(out.str().starts_with("Firing 1 action(s)...\n  sound... FAILED: " + player_ + " "))
      << out.str();
  EXPECT_TRUE(out.str().ends_with(".wav: exit status 3\n")) << out.str();
}

TEST_F(TestAlertTest, LoadsTheConfigurationFile) {
  RecordingPlayer();
  testutil::ScopedEnv home("HOME", dir_.Join("home"));
  // An embedded sound: a file of the user's would not be played by root alone.
  testutil::WriteFile(dir_.Join("home/.korvalen/config.json"),
                      R"({"actions": {"sound": {"enabled": true, "file": "alarm_siren.wav"}}})");
  std::ostringstream out;
  ASSERT_TRUE(RunTestAlert({}, out));
  EXPECT_EQ(out.str(), "Firing 1 action(s)...\n  sound... OK\n");
  ASSERT_EQ(PlayedBytes().size(), 1u);
  EXPECT_TRUE(PlayedBytes()[0] == *sounds::Get("alarm_siren.wav"));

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
