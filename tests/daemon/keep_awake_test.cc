/*
 * Runs KeepAwake against a fake host and a fake clock and checks when its hold on the machine is
 * taken and dropped. A test changes the host's atomics, the armed flag, the settings or the time,
 * which prompts the keep-awake task to look again, and then polls with Holds until the live count
 * matches. The task acts on its own time, so an expected change is waited for before call counts
 * are read. Make has to come first, since it builds and starts the object the other helpers use.
 */
#include "daemon/keep_awake.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace guard {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testutil::WaitFor;

// A host whose holds are counted, whose battery and hold failures a test sets.
class AwakeHost : public testutil::FakeHost {
 public:
  // The live count follows construction and destruction, so it equals the holds somebody still
  // owns. The reference requires the host to outlive each hold.
  class Hold : public platform::AwakeHold {
   public:
    explicit Hold(AwakeHost& h) : h_(h) { ++h_.live; }
    ~Hold() override { --h_.live; }

   private:
    AwakeHost& h_;
  };

  AwakeHost() {
    HoldAwakeAnswer =
        [this](const std::string& dir) -> base::Result<std::unique_ptr<platform::AwakeHold>> {
      // Counted before the failure check, so refused attempts show in calls too.
      ++calls;
      last_dir = dir;
      if (fail) return base::Fail("logind Inhibit: org.freedesktop.DBus.Error.ServiceUnknown");
      return std::make_unique<Hold>(*this);
    };
    BatteryAnswer = [this]() -> std::optional<platform::BatteryReading> {
      // Read once, so the sign check and the reading agree even if the test stores a new value in
      // between.
      int p = percent;
      if (p < 0) return std::nullopt;
      return platform::BatteryReading{p, discharging};
    };
    // The exchange reads and clears in one step, so a leftover is reported once.
    ClearLeftoverAwakeHoldAnswer = [this](const std::string&) { return leftover.exchange(false); };
  }

  std::atomic<int> live{0};
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<int> percent{-1};  // no battery
  std::atomic<bool> discharging{false};
  std::atomic<bool> leftover{false};
  // Not atomic: the test reads it after seeing live rise, and the write comes before that.
  std::string last_dir;
};

class KeepAwakeTest : public testing::Test {
 protected:
  void Make(config::KeepAwakeConfig s = {.Enabled = true}) {
    awake_ = std::make_unique<KeepAwake>(
        host_, "/state", s,
        [this] {
          // Records that the task itself read false, which storing armed_ alone cannot show.
          bool a = armed_.load();
          if (!a) saw_disarmed_ = true;
          return a;
        },
        clock_);
    ASSERT_TRUE(awake_->Start(stop_.get_token()));
  }
  void SetArmed(bool a) {
    // Stored before the notice, so the check it prompts finds the new value.
    armed_ = a;
    awake_->Recheck();
  }
  // The keep-awake task settles: the hold count the test expects is reached.
  bool Holds(int n) {
    // The host's count and the object's own view must agree; n = 0 expects Holding to be false.
    return WaitFor([&] { return host_.live == n && awake_->Holding() == (n > 0); });
  }

  testutil::LogCapture logs_;
  AwakeHost host_;
  base::FakeClock clock_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> saw_disarmed_{false};  // the task has seen the guard disarmed
  std::stop_source stop_;
  // Declared last and so destroyed first, while the host, clock and flags it uses still exist.
  std::unique_ptr<KeepAwake> awake_;
};

TEST_F(KeepAwakeTest, HeldWhileArmedWithTheSettingOnAndReleasedOtherwise) {
  Make();
  SetArmed(true);
  ASSERT_TRUE(Holds(1));
  EXPECT_EQ(host_.last_dir, "/state");
  EXPECT_TRUE(logs_.Has({"keep awake: holding the machine awake while armed"}));
  awake_->Recheck();  // a repeated notice takes no second hold
  SetArmed(false);
  ASSERT_TRUE(Holds(0));
  EXPECT_TRUE(logs_.Has({"keep awake: released", "reason=disarmed"})) << logs_.Text();

  SetArmed(true);
  ASSERT_TRUE(Holds(1));
  awake_->SetSettings({.Enabled = false});
  ASSERT_TRUE(Holds(0));
  EXPECT_TRUE(logs_.Has({"keep awake: released", "keep_awake.enabled is off"})) << logs_.Text();
  awake_->SetSettings({.Enabled = true});
  ASSERT_TRUE(Holds(1));
  // Three: two armings and the setting turned back on. The extra Recheck added none.
  EXPECT_EQ(host_.calls, 3);

  // The daemon stopping lets go.
  stop_.request_stop();
  ASSERT_TRUE(Holds(0));
  EXPECT_TRUE(logs_.Has({"keep awake: released", "the daemon stops"})) << logs_.Text();
}

TEST_F(KeepAwakeTest, OffByDefaultNothingIsHeld) {
  Make(config::KeepAwakeConfig{});
  SetArmed(true);
  awake_->Recheck();
  clock_.Advance(minutes(5));
  // With no change to wait for, the object is destroyed before the count is read.
  awake_.reset();
  EXPECT_EQ(host_.calls, 0);
}

TEST_F(KeepAwakeTest, TimeLimitEndsTheHoldUntilTheNextArming) {
  Make({.Enabled = true, .MaxMinutes = 120});
  SetArmed(true);
  ASSERT_TRUE(Holds(1));
  clock_.Advance(minutes(119));
  ASSERT_TRUE(Holds(1));
  // 119 + 1 = 120 minutes: reaching the limit exactly ends the hold.
  clock_.Advance(minutes(1));
  ASSERT_TRUE(Holds(0));
  EXPECT_TRUE(logs_.Has({"keep awake: released", "armed longer than keep_awake.max_minutes"}))
      << logs_.Text();
  clock_.Advance(minutes(30));  // no battery check or notice takes it again
  awake_->Recheck();
  ASSERT_TRUE(Holds(0));
  EXPECT_EQ(host_.calls, 1);

  // A new arming starts afresh, once the task has seen the end of the last one.
  saw_disarmed_ = false;
  SetArmed(false);
  // The hold is already gone, so Holds(0) would pass at once. Without this wait the task might
  // miss the short disarmed spell and see one long arming.
  ASSERT_TRUE(WaitFor([&] { return saw_disarmed_.load(); }));
  SetArmed(true);
  ASSERT_TRUE(Holds(1));

  // A shorter limit counts from when this arming's hold was taken; 0 means none.
  clock_.Advance(minutes(30));
  awake_->SetSettings({.Enabled = true, .MaxMinutes = 0});
  clock_.Advance(minutes(600));
  ASSERT_TRUE(Holds(1));
  // 30 + 600 = 630 minutes have passed since the hold was taken, so a limit of 20 releases it
  // without the clock moving.
  awake_->SetSettings({.Enabled = true, .MaxMinutes = 20});
  ASSERT_TRUE(Holds(0));
}

TEST_F(KeepAwakeTest, BatteryBelowTheFloorWhileDischargingLetsTheMachineSleep) {
  host_.percent = 10;
  host_.discharging = true;
  Make({.Enabled = true, .BatteryFloorPercent = 15});
  SetArmed(true);
  ASSERT_TRUE(WaitFor([&] {
    return logs_.Has(
        {"keep awake: battery below the floor", "battery_percent=10", "battery_floor_percent=15"});
  })) << logs_.Text();
  // The log line awaited above proves a check took place, which gives the zero its meaning.
  EXPECT_EQ(host_.calls, 0);

  host_.discharging = false;  // the charger is plugged in: taken at the next check
  clock_.Advance(kBatteryCheckPeriod);
  ASSERT_TRUE(Holds(1));
  // The floor is 15: a reading of 15 still holds, 14 lets go while discharging, and 14 on the
  // charger holds again.
  struct Step {
    int percent;
    bool discharging;
    int holds;
  } steps[] = {{15, true, 1}, {14, true, 0}, {14, false, 1}, {50, true, 1}, {3, true, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.percent << "% discharging=" << s.discharging);
    host_.percent = s.percent;
    host_.discharging = s.discharging;
    clock_.Advance(kBatteryCheckPeriod);
    ASSERT_TRUE(Holds(s.holds));
  }
  EXPECT_TRUE(
      logs_.Has({"keep awake: released", "battery below keep_awake.battery_floor_percent"}));

  // A floor of 0 turns the check off; no battery at all never stops the hold.
  awake_->SetSettings({.Enabled = true, .BatteryFloorPercent = 0});
  ASSERT_TRUE(Holds(1));
  host_.percent = -1;
  awake_->SetSettings({.Enabled = true, .BatteryFloorPercent = 15});
  clock_.Advance(kBatteryCheckPeriod);
  ASSERT_TRUE(Holds(1));
}

TEST_F(KeepAwakeTest, AFailingHoldWarnsOnceAndIsTriedAgain) {
  host_.fail = true;
  Make();
  SetArmed(true);
  // Waiting here keeps the attempts apart, so the second is due to the clock's advance.
  ASSERT_TRUE(WaitFor([&] { return host_.calls == 1; }));
  clock_.Advance(kBatteryCheckPeriod);
  ASSERT_TRUE(WaitFor([&] { return host_.calls == 2; }));
  int warns = 0;
  for (const auto& l : logs_.Lines()) {
    warns += l.find("keep awake unavailable: closing the lid may suspend the machine") !=
             std::string::npos;
  }
  EXPECT_EQ(warns, 1) << logs_.Text();
  EXPECT_TRUE(logs_.Has({"ServiceUnknown"}));
  host_.fail = false;
  clock_.Advance(kBatteryCheckPeriod);
  ASSERT_TRUE(Holds(1));
}

TEST_F(KeepAwakeTest, ALeftoverHoldIsClearedAtStart) {
  host_.leftover = true;
  Make();
  // Checked without waiting: the clearing is done by the time Start returns.
  EXPECT_TRUE(logs_.Has({"keep awake: cleared the sleep setting an earlier run left behind"}));
  EXPECT_FALSE(host_.leftover);
}

}  // namespace
}  // namespace guard
