// Keeping the machine awake while armed, end to end: the real daemon (as an unprivileged
// user) against a real dbus-daemon carrying a stand-in systemd-logind that records each
// Inhibit call and sees its lock released when the daemon closes the descriptor. Every
// watch reads the fixed ring /dev/shm/vib_detect_shm when one exists, hence the lock.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"
#include "support/logind_standin.h"
#include "support/test_util.h"

namespace {

using nlohmann::json;
using testutil::Daemon;
using testutil::WaitFor;

constexpr const char* kLock = "handle-lid-switch|korvalen|guarding against theft|block";

class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_MACOS("systemd-logind on a private bus");
    if (auto why = testutil::LogindStandIn::Unavailable()) GTEST_SKIP() << *why;
    logind_ = std::make_unique<testutil::LogindStandIn>();
    ASSERT_TRUE(logind_->Started());
    ::chmod(home_.path().c_str(), 0777);
    testutil::WriteFile(Sys("sys/class/power_supply/AC/type"), "Mains\n");
    testutil::WriteFile(Sys("sys/class/power_supply/AC/online"), "0\n");
    Battery(80, true);
    testutil::MakeDirs(Sys("sys/bus/usb/devices"));
    // Runs as an unprivileged user, who owns the configuration directory.
    testutil::MakeDirs(home_.Join(".korvalen"));
    if (::geteuid() == 0) {
      user_ = std::pair<uid_t, gid_t>{65534, 65534};
      ASSERT_EQ(::chown(home_.Join(".korvalen").c_str(), 65534, 65534), 0);
    }
  }

  std::string Sys(const std::string& rel) { return home_.Join("sysroot/" + rel); }
  std::string Socket() { return home_.Join(".korvalen/korvalen.sock"); }
  void Battery(int percent, bool discharging) {
    testutil::WriteFile(Sys("sys/class/power_supply/BAT0/type"), "Battery\n");
    testutil::WriteFile(Sys("sys/class/power_supply/BAT0/capacity"), std::to_string(percent));
    testutil::WriteFile(Sys("sys/class/power_supply/BAT0/status"),
                        discharging ? "Discharging\n" : "Charging\n");
  }
  // Armed from the start: nobody is at the console and motion counts unlocked.
  void Configure(const std::string& keep_awake) {
    testutil::WriteFile(home_.Join(".korvalen/config.json"),
                        R"({"only_when_locked": false, "keep_awake": )" + keep_awake + "}");
  }
  std::unique_ptr<Daemon> Start() {
    auto d = std::make_unique<Daemon>(
        std::vector<std::string>{"watch", "--stdio"},
        std::vector<std::string>{"HOME=" + home_.path(), "KORVALEN_SYSROOT=" + Sys(""),
                                 "PATH=/nonexistent", logind_->Env()},
        user_);
    EXPECT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
    return d;
  }
  bool Holding(bool want) {
    return WaitFor([&] {
      auto r = testutil::Request(Socket(), "status");
      return r && (*r)["data"].value("keeping_awake", !want) == want;
    });
  }

  testutil::TempDir home_;
  std::unique_ptr<testutil::LogindStandIn> logind_;
  std::optional<std::pair<uid_t, gid_t>> user_;
};

TEST_F(KeepAwake, HeldWhileArmedReleasedOnDisarmOnSettingOffAndAtExit) {
  Configure(R"({"enabled": true})");
  auto d = Start();
  ASSERT_TRUE(WaitFor([&] { return logind_->Held() == 1; })) << d->Stderr();
  EXPECT_EQ(logind_->Inhibits(), std::vector<std::string>{kLock});
  EXPECT_TRUE(Holding(true));

  ASSERT_TRUE(testutil::Request(Socket(), "disarm"));
  ASSERT_TRUE(WaitFor([&] { return logind_->Released() == 1; })) << d->Stderr();
  EXPECT_TRUE(Holding(false));
  ASSERT_TRUE(testutil::Request(Socket(), "arm"));
  ASSERT_TRUE(WaitFor([&] { return logind_->Held() == 1 && logind_->Released() == 1; }));

  // The setting turned off by editing the file and SIGHUP, then on again.
  Configure(R"({"enabled": false})");
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return logind_->Released() == 2; })) << d->Stderr();
  EXPECT_EQ(logind_->Held(), 0);
  Configure(R"({"enabled": true})");
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return logind_->Inhibits().size() == 3 && logind_->Held() == 1; }));

  EXPECT_EQ(d->Terminate(), 0);
  EXPECT_EQ(logind_->Held(), 0);
  EXPECT_NE(d->Stderr().find("the daemon stops"), std::string::npos) << d->Stderr();
}

TEST_F(KeepAwake, KillNineReleasesTheLock) {
  Configure(R"({"enabled": true})");
  auto d = Start();
  ASSERT_TRUE(WaitFor([&] { return logind_->Held() == 1; })) << d->Stderr();
  ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
  EXPECT_EQ(d->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return logind_->Released() == 1; }));
}

TEST_F(KeepAwake, TimeLimitReleasesWithAnInfoLine) {
  Configure(R"({"enabled": true, "max_minutes": 0.005})");  // 0.3 s
  auto d = Start();
  ASSERT_TRUE(WaitFor([&] { return logind_->Inhibits().size() == 1; })) << d->Stderr();
  ASSERT_TRUE(WaitFor([&] { return logind_->Released() == 1; })) << d->Stderr();
  EXPECT_EQ(logind_->Inhibits().size(), 1u);
  EXPECT_TRUE(Holding(false));
  EXPECT_EQ(d->Terminate(), 0);
  EXPECT_NE(d->Stderr().find("armed longer than keep_awake.max_minutes"), std::string::npos)
      << d->Stderr();
}

// The battery is read every minute while armed; a reload reads it at once, which the
// test uses instead of waiting.
TEST_F(KeepAwake, BatteryBelowTheFloorLetsTheMachineSleep) {
  Battery(10, true);
  Configure(R"({"enabled": true, "battery_floor_percent": 15})");
  auto d = Start();
  ASSERT_TRUE(WaitFor([&] {
    return d->Stderr().find("keep awake: battery below the floor") != std::string::npos;
  })) << d->Stderr();
  EXPECT_TRUE(logind_->Inhibits().empty());

  Battery(10, false);  // charging
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return logind_->Held() == 1; })) << d->Stderr();
  Battery(14, true);
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return logind_->Released() == 1; })) << d->Stderr();
  EXPECT_EQ(d->Terminate(), 0);
  EXPECT_NE(d->Stderr().find("battery below keep_awake.battery_floor_percent"), std::string::npos);
}

// Off by default: no call to logind at all.
TEST_F(KeepAwake, OffByDefault) {
  testutil::WriteFile(home_.Join(".korvalen/config.json"), R"({"only_when_locked": false})");
  auto d = Start();
  ASSERT_TRUE(d->NextLine()) << d->Stderr();
  auto status = testutil::Request(Socket(), "status");
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)["data"].contains("keeping_awake"));
  EXPECT_EQ(d->Terminate(), 0);
  EXPECT_TRUE(logind_->Inhibits().empty());
}

}  // namespace
