// What each system does to keep the machine awake: logind's inhibitor lock against a
// real dbus-daemon with a stand-in logind, the battery in a fake sysfs tree, and the
// macOS power setting with its marker file against the fake frameworks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/darwin/fixture.h"
#include "platform/darwin/host.h"
#include "platform/darwin/sleep_setting.h"
#include "support/test_util.h"

namespace platform::darwin {
namespace {

using DarwinSleepSettingTest = DarwinTest;

std::vector<std::pair<std::string, bool>> Writes(std::initializer_list<bool> values) {
  std::vector<std::pair<std::string, bool>> out;
  for (bool v : values) out.emplace_back("SleepDisabled", v);
  return out;
}

TEST_F(DarwinSleepSettingTest, SetWhileHeldWithAMarkerAndClearedOnRelease) {
  testutil::TempDir state;
  const std::string marker = state.Join(kSleepDisabledMarker);
  auto hold = holdSleepDisabled(fw(), state.path());
  ASSERT_TRUE(hold) << hold.error().text();
  EXPECT_EQ(fakeos::PowerSettingWrites(), Writes({true}));
  struct stat st;
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  hold->reset();
  EXPECT_EQ(fakeos::PowerSettingWrites(), Writes({true, false}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  ExpectBalanced();
}

TEST_F(DarwinSleepSettingTest, RefusalLeavesNeitherSettingNorMarker) {
  testutil::TempDir state;
  fakeos::SetPowerSettingResult(static_cast<int32_t>(0xE00002C1));
  auto hold = holdSleepDisabled(fw(), state.path());
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().text(),
            "SleepDisabled: IOPMSetSystemPowerSetting: not privileged (0xe00002c1)");
  EXPECT_TRUE(fakeos::PowerSettingWrites().empty());
  EXPECT_FALSE(std::filesystem::exists(state.Join(kSleepDisabledMarker)));
  ExpectBalanced();
}

TEST_F(DarwinSleepSettingTest, TheUsersOwnSettingIsLeftAlone) {
  testutil::TempDir state;
  fakeos::SetPowerSetting("SleepDisabled", true);
  auto hold = holdSleepDisabled(fw(), state.path());
  ASSERT_TRUE(hold) << hold.error().text();
  hold->reset();
  EXPECT_TRUE(fakeos::PowerSettingWrites().empty());
  EXPECT_EQ(fakeos::PowerSettings().at("SleepDisabled"), fakeos::Value(true));
  EXPECT_FALSE(std::filesystem::exists(state.Join(kSleepDisabledMarker)));
  ExpectBalanced();
}

// A run that died holding the setting (the hold never destroyed) leaves the marker; the
// next start finds it and lets the Mac sleep again. Without a marker nothing changes.
TEST_F(DarwinSleepSettingTest, LeftoverSettingIsClearedAtTheNextStart) {
  testutil::TempDir state;
  EXPECT_FALSE(clearLeftoverSleepDisabled(fw(), state.path()));
  auto hold = holdSleepDisabled(fw(), state.path());
  ASSERT_TRUE(hold);
  // As kill -9 would leave it: never destroyed, and kept reachable for the leak checker.
  static AwakeHold* crashed = nullptr;
  crashed = hold->release();
  ASSERT_NE(crashed, nullptr);

  EXPECT_TRUE(clearLeftoverSleepDisabled(fw(), state.path()));
  EXPECT_EQ(fakeos::PowerSettingWrites(), Writes({true, false}));
  EXPECT_FALSE(std::filesystem::exists(state.Join(kSleepDisabledMarker)));
  EXPECT_FALSE(clearLeftoverSleepDisabled(fw(), state.path()));

  // A reset that fails keeps the marker for the start after.
  testutil::WriteFile(state.Join(kSleepDisabledMarker), "");
  fakeos::SetPowerSettingResult(static_cast<int32_t>(0xE00002C1));
  EXPECT_FALSE(clearLeftoverSleepDisabled(fw(), state.path()));
  EXPECT_TRUE(std::filesystem::exists(state.Join(kSleepDisabledMarker)));
  ExpectBalanced();
}

// Whoever can write to the state directory may plant a link under the marker's name,
// hoping the daemon creates or truncates the file it points at. It is never followed,
// the setting is not changed, and a link does not count as a leftover marker.
TEST_F(DarwinSleepSettingTest, APlantedLinkIsNeverFollowed) {
  testutil::TempDir state;
  testutil::TempDir elsewhere;
  const std::string victim = elsewhere.Join("victim");
  testutil::WriteFile(victim, "keep me");
  for (const char* target : {"victim", "missing"}) {
    SCOPED_TRACE(target);
    const std::string marker = state.Join(kSleepDisabledMarker);
    std::filesystem::remove(marker);
    ASSERT_EQ(::symlink(elsewhere.Join(target).c_str(), marker.c_str()), 0);
    auto hold = holdSleepDisabled(fw(), state.path());
    ASSERT_FALSE(hold);
    EXPECT_NE(hold.error().text().find("exists and is not a regular file"), std::string::npos)
        << hold.error().text();
    EXPECT_FALSE(clearLeftoverSleepDisabled(fw(), state.path()));
    EXPECT_TRUE(fakeos::PowerSettingWrites().empty());
  }
  EXPECT_EQ(testutil::ReadFile(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Join("missing")));
  // The state directory itself given as a link is refused too.
  const std::string link = elsewhere.Join("dirlink");
  ASSERT_EQ(::symlink(state.path().c_str(), link.c_str()), 0);
  EXPECT_FALSE(holdSleepDisabled(fw(), link));
  ExpectBalanced();
}

TEST_F(DarwinSleepSettingTest, BatteryFromThePowerSources) {
  fakeos::SetPowerSources(true, true,
                          {fakeos::Dict{{"Power Source State", std::string("AC Power")}},
                           fakeos::Dict{{"Power Source State", std::string("Battery Power")},
                                        {"Current Capacity", int64_t{12}},
                                        {"Max Capacity", int64_t{100}}}});
  auto b = DarwinHost(&fw()).Battery();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->percent, 12);
  EXPECT_TRUE(b->discharging);
  fakeos::SetPowerSources(true, true,
                          {fakeos::Dict{{"Power Source State", std::string("AC Power")},
                                        {"Current Capacity", int64_t{40}},
                                        {"Max Capacity", int64_t{80}}}});
  b = DarwinHost(&fw()).Battery();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->percent, 50);
  EXPECT_FALSE(b->discharging);
  fakeos::SetPowerSources(true, true,
                          {fakeos::Dict{{"Power Source State", std::string("AC Power")}}});
  EXPECT_FALSE(DarwinHost(&fw()).Battery());
  ExpectBalanced();
}

}  // namespace
}  // namespace platform::darwin
