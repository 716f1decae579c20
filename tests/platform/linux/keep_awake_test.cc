// What each system does to keep the machine awake: logind's inhibitor lock against a
// real dbus-daemon with a stand-in logind, the battery in a fake sysfs tree, and the
// macOS power setting with its marker file against the fake frameworks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/linux/host.h"
#include "support/logind_standin.h"
#include "support/test_util.h"

namespace platform {
namespace {

using testutil::ScopedEnv;
using testutil::WaitFor;

TEST(LinuxKeepAwake, InhibitorLockIsTakenAndReleasedByClosingItsDescriptor) {
  SKIP_ON_MACOS("systemd-logind");
  if (auto why = testutil::LogindStandIn::Unavailable()) GTEST_SKIP() << *why;
  testutil::LogindStandIn logind;
  ASSERT_TRUE(logind.Started());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.Address());
  LinuxHost host;

  auto first = host.HoldAwake("/nonexistent");  // the linux lock needs no directory
  ASSERT_TRUE(first) << first.error().text();
  auto second = host.HoldAwake("/nonexistent");
  ASSERT_TRUE(second) << second.error().text();
  // An entry holds the arguments of one Inhibit call joined by bars: what, who, why and mode. Two
  // equal entries show that the second hold took its own lock instead of sharing the first.
  EXPECT_EQ(logind.Inhibits(),
            (std::vector<std::string>{"handle-lid-switch|korvalen|guarding against theft|block",
                                      "handle-lid-switch|korvalen|guarding against theft|block"}));
  EXPECT_EQ(logind.Held(), 2);
  // Each hold owns its lock alone: no copy of the descriptor is left open elsewhere.
  first->reset();
  // Waiting for exactly 1 while the second hold is still alive ties each release to its own hold.
  ASSERT_TRUE(WaitFor([&] { return logind.Released() == 1; }));
  second->reset();
  ASSERT_TRUE(WaitFor([&] { return logind.Released() == 2; }));
}

TEST(LinuxKeepAwake, WithoutASystemBusTheErrorSaysSo) {
  SKIP_ON_MACOS("systemd-logind");
  testutil::TempDir dir;
  // Nothing listens at this path in a new, empty directory, so connecting fails.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Join("no-bus"));
  auto hold = LinuxHost().HoldAwake("");
  ASSERT_FALSE(hold);
  EXPECT_TRUE(hold.error().text().starts_with("no system bus: ")) << hold.error().text();
}

TEST(LinuxKeepAwake, BatteryFromTheFirstBatterySupply) {
  SKIP_ON_MACOS("a fake sysfs tree");
  struct Supply {
    const char* name;
    const char* type;
    const char* capacity;  // null: no file
    const char* status;
  };
  // A capacity that is no number passes the choice to the next battery: "n/a" in BAT0 gives way to
  // the 55 of BAT1. A capacity of 120 comes back as 100, and of the states tried only
  // "Discharging" sets the flag.
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    std::optional<BatteryReading> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"mains only", {{"AC", "Mains", nullptr, nullptr}}, std::nullopt},
      {"discharging",
       {{"AC", "Mains", nullptr, nullptr}, {"BAT0", "Battery", "14", "Discharging"}},
       BatteryReading{14, true}},
      {"charging", {{"BAT0", "Battery", "14", "Charging"}}, BatteryReading{14, false}},
      {"full", {{"BAT0", "Battery", "100", "Full"}}, BatteryReading{100, false}},
      {"unreadable capacity skipped",
       {{"BAT0", "Battery", "n/a", "Discharging"}, {"BAT1", "Battery", "55", "Discharging"}},
       BatteryReading{55, true}},
      {"clamped", {{"BAT0", "Battery", "120", "Not charging"}}, BatteryReading{100, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    // The supply directory is made even for "none", which therefore tests an empty directory and
    // not a missing one.
    testutil::MakeDirs(root.Join("sys/class/power_supply"));
    for (const auto& s : c.supplies) {
      std::string d = root.Join("sys/class/power_supply/") + s.name;
      testutil::WriteFile(d + "/type", std::string(s.type) + "\n");
      if (s.capacity != nullptr)
        testutil::WriteFile(d + "/capacity", std::string(s.capacity) + "\n");
      if (s.status != nullptr) testutil::WriteFile(d + "/status", std::string(s.status) + "\n");
    }
    ScopedEnv sysroot("KORVALEN_SYSROOT", root.path());
    auto got = LinuxHost().Battery();
    // ASSERT_EQ ends the test on a mismatch, so c.want surely holds a value when the block below
    // reads it.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->percent, c.want->percent);
      EXPECT_EQ(got->discharging, c.want->discharging);
    }
  }
}

}  // namespace
}  // namespace platform
