#include "actions/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "actions/fake_player.h"
#include "actions/sound_action.h"
#include "base/task_group.h"

namespace actions {
namespace {

// An action that waits until `peers` actions are inside Fire at once (bounded), so a
// list fired one after another shows up as a missed meeting instead of a hang.
class MeetingAction : public Action {
 public:
  struct Room {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
  };
  MeetingAction(Room& room, int peers, std::string name, bool fail)
      : room_(room), peers_(peers), name_(std::move(name)), fail_(fail) {}

  base::Status Fire(std::stop_token, const core::Event& event) const override {
    std::unique_lock lock(room_.mu);
    ++room_.inside;
    room_.cv.notify_all();
    bool met =
        room_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return room_.inside >= peers_; });
    if (!met) return base::Fail("fired alone");
    if (fail_) return base::Fail("failed on " + event.Type);
    return {};
  }
  std::string Name() const override { return name_; }

 private:
  Room& room_;
  int peers_;
  std::string name_;
  bool fail_;
};

TEST(FireAllTest, FiresEveryActionAtOnceAndLogsEachFailure) {
  testutil::LogCapture logs;
  MeetingAction::Room room;
  const ActionList acts = {
      std::make_shared<MeetingAction>(room, 3, "first", false),
      std::make_shared<MeetingAction>(room, 3, "second", true),
      std::make_shared<MeetingAction>(room, 3, "third", true),
  };
  fireAll({}, acts, core::Event{.Type = "lid_open"});
  EXPECT_EQ(room.inside, 3);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_TRUE(logs.Has({"ERROR action failed action=second error=\"failed on lid_open\""}));
  EXPECT_TRUE(logs.Has({"ERROR action failed action=third error=\"failed on lid_open\""}));
}

// An action that counts the firings inside it and holds each until released.
class GateAction : public Action {
 public:
  base::Status Fire(std::stop_token, const core::Event&) const override {
    std::unique_lock lock(mu_);
    ++inside_;
    ++entered_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    --inside_;
    return {};
  }
  std::string Name() const override { return "gate"; }

  bool AwaitInside(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= n; });
  }
  void Open() const {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int inside_ = 0, peak_ = 0, entered_ = 0;
  mutable bool open_ = false;
};

// 400 events at once (a client sending test events as fast as it can) start no more
// than the cap of firings; the rest are skipped with one warning, and their number is
// told when the burst is over.
TEST(FireAllTest, ABurstFiresAtMostTheCapAtOnceAndSkipsTheRest) {
  testutil::LogCapture logs;
  auto gate = std::make_shared<GateAction>();
  const ActionList acts = {gate};
  base::TaskGroup tasks;
  constexpr int kBurst = 400;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(tasks.Go([&acts] { fireAll({}, acts, core::Event{.Type = "lid_open"}); }));
  }
  ASSERT_TRUE(gate->AwaitInside(kMaxConcurrentFirings));
  gate->Open();
  tasks.Wait();
  EXPECT_EQ(gate->peak(), kMaxConcurrentFirings);
  EXPECT_GE(gate->entered(), kMaxConcurrentFirings);
  EXPECT_LT(gate->entered(), kBurst);
  EXPECT_TRUE(logs.Has({"WARN alarm already firing, firing skipped max_concurrent=4"}))
      << logs.Text();
  EXPECT_TRUE(logs.Has({"INFO alarm firings skipped at the cap count="})) << logs.Text();

  // Once they have ended the next event fires again.
  int before = gate->entered();
  fireAll({}, acts, core::Event{});
  EXPECT_EQ(gate->entered(), before + 1);
}

// A list of one fires on the caller's thread: the alarm starts without another thread.
// Without a thread for one of several actions the alarm still sounds, on the caller's
// thread.
TEST(FireAllTest, TheLastActionAndOneWithoutAThreadFireOnTheCallersThread) {
  {
    base::ScopedThreadStartFault fault([](std::string_view kind) { return kind == "action"; });
    testutil::LogCapture logs;
    MeetingAction::Room room;
    fireAll({}, {std::make_shared<MeetingAction>(room, 1, "only", false)}, core::Event{});
    EXPECT_EQ(room.inside, 1);
    EXPECT_TRUE(logs.Lines().empty()) << "no thread asked for: " << logs.Text();
  }
  testutil::LogCapture logs;
  MeetingAction::Room room;
  const ActionList acts = {std::make_shared<MeetingAction>(room, 1, "first", false),
                           std::make_shared<MeetingAction>(room, 1, "last", false)};
  base::ScopedThreadStartFault fault([](std::string_view kind) { return kind == "action"; });
  fireAll({}, acts, core::Event{});
  EXPECT_EQ(room.inside, 2);
  EXPECT_TRUE(logs.Has(
      {"WARN firing action on the caller's thread action=first", "starting action thread:"}))
      << logs.Text();
}

TEST(FireAllTest, EmptyListLogsNothing) {
  testutil::LogCapture logs;
  fireAll({}, {}, core::Event{});
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(BuildActionsTest, OneSoundActionWhenSoundIsEnabled) {
  config::Config cfg;
  EXPECT_TRUE(buildActions(cfg).empty());

  cfg.Actions.Pushover.Enabled = true;
  cfg.Actions.Ntfy.Enabled = true;
  cfg.Actions.Webhook.Enabled = true;
  EXPECT_TRUE(buildActions(cfg).empty()) << "notification settings build no action";

  cfg.Actions.Sound = {.Enabled = true, .File = "alarm_siren.wav"};
  ActionList acts = buildActions(cfg);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0]->Name(), "sound");
  auto* sound = dynamic_cast<const SoundAction*>(acts[0].get());
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->File, "alarm_siren.wav");
  EXPECT_FALSE(sound->VolumePercent);

  cfg.Actions.Sound.VolumePercent = 60;
  EXPECT_FALSE(dynamic_cast<const SoundAction&>(*buildActions(cfg)[0]).VolumePercent)
      << "a volume alone overrides nothing";
  cfg.Actions.Sound.OverrideMute = true;
  EXPECT_EQ(dynamic_cast<const SoundAction&>(*buildActions(cfg)[0]).VolumePercent, 60);
}

class FireAllSoundTest : public actions_test::FakePlayerTest {};

TEST_F(FireAllSoundTest, PlayerFailureIsLoggedAsSoundActionFailure) {
  testutil::LogCapture logs;
  config::Config cfg;
  cfg.Actions.Sound = {.Enabled = true, .File = "alarm_beep.wav"};
  fireAll({}, buildActions(cfg, as_user_), core::Event{});  // no player on PATH
  EXPECT_TRUE(logs.Has({"ERROR action failed action=sound", player_ + " alarm_beep.wav: exec:"}))
      << logs.Text();

  Player("exit 2\n");
  fireAll({}, buildActions(cfg, as_user_), core::Event{});
  EXPECT_TRUE(logs.Has({"ERROR action failed action=sound",
                        "error=\"" + player_ + " alarm_beep.wav: exit status 2\""}))
      << logs.Text();
}

}  // namespace
}  // namespace actions
