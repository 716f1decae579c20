#include "actions/output_override.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/sound_action.h"
#include "core/types.h"
#include "fake_player.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace actions {
namespace {

using platform::OutputVolume;

const OutputVolume kUsers{{0.1, 0.2}, true};
const OutputVolume kLoud{{1.0}, false};

// A sound server in memory: the volume a user hears, and every call made to it.
class FakeServer {
 public:
  explicit FakeServer(testutil::FakeHost& host) {
    // Like a host, it answers the volume of the owner asked for, and says whose it is.
    host.GetOutputVolumeAnswer =
        [this](
            const std::optional<platform::ConsoleUserInfo>& owner) -> base::Result<OutputVolume> {
      std::lock_guard lock(mu_);
      ++reads_;
      read_for_.push_back(owner);
      if (failing_reads_ > 0) {
        --failing_reads_;
        return base::Fail("pactl get-sink-volume: Connection refused");
      }
      OutputVolume v = state_;
      v.owner = owner;
      return v;
    };
    host.SetOutputVolumeAnswer = [this](const OutputVolume& v) -> base::Status {
      std::lock_guard lock(mu_);
      sets_.push_back(v);
      state_ = v;
      return {};
    };
  }
  OutputVolume State() {
    std::lock_guard lock(mu_);
    return state_;
  }
  // What a user (or a thief) does at the desktop.
  void Press(OutputVolume v) {
    std::lock_guard lock(mu_);
    state_ = std::move(v);
  }
  void FailReads(int n) {
    std::lock_guard lock(mu_);
    failing_reads_ = n;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<OutputVolume> Sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  // Whose volume each read asked for.
  std::vector<std::optional<platform::ConsoleUserInfo>> ReadFor() {
    std::lock_guard lock(mu_);
    return read_for_;
  }
  bool WaitFor(const OutputVolume& v) {
    return testutil::WaitFor([&] { return State() == v; });
  }

 private:
  std::mutex mu_;
  OutputVolume state_ = kUsers;
  int reads_ = 0, failing_reads_ = 0;
  std::vector<OutputVolume> sets_;
  std::vector<std::optional<platform::ConsoleUserInfo>> read_for_;
};

// Overlapping firings: the first saves the user's state, the raised volume is never
// taken for it, and only the last one to end gives it back; a later stretch saves again.
TEST(OutputOverrideTest, OverlappingHoldsSaveOnceAndTheLastRestores) {
  testutil::FakeHost host;
  FakeServer server(host);
  {
    std::optional<OutputOverride::Hold> first(OutputOverride::Begin(host, 100, std::nullopt));
    ASSERT_TRUE(server.WaitFor(kLoud));
    {
      auto second = OutputOverride::Begin(host, 100, std::nullopt);
      first.reset();
      EXPECT_NE(server.State(), kUsers);  // the second still holds
    }
    EXPECT_EQ(server.State(), kUsers);  // given back by the time the last hold ends
    EXPECT_EQ(server.Reads(), 1);
    auto sets = server.Sets();
    ASSERT_GE(sets.size(), 2u);
    for (size_t i = 0; i + 1 < sets.size(); ++i) EXPECT_EQ(sets[i], kLoud);
    EXPECT_EQ(sets.back(), kUsers);
  }
  server.Press({{0.5}, false});  // the user turns it up afterwards
  {
    auto again = OutputOverride::Begin(host, 40, std::nullopt);
    ASSERT_TRUE(server.WaitFor({{0.4}, false}));
  }
  EXPECT_EQ(server.Reads(), 2);
  EXPECT_EQ(server.State(), (OutputVolume{{0.5}, false}));
}

// The owner's volume is read, and the alarm volume and the restore go to that user,
// whoever is at the console by then: each set names the owner.
TEST(OutputOverrideTest, RaisesAndRestoresTheOutputOfTheOwner) {
  testutil::FakeHost host;
  FakeServer server(host);
  const platform::ConsoleUserInfo alice{"alice", 1000, 1000};
  {
    auto hold = OutputOverride::Begin(host, 100, alice);
    ASSERT_TRUE(server.WaitFor({{1.0}, false, alice}));
  }
  EXPECT_EQ(server.ReadFor(), std::vector<std::optional<platform::ConsoleUserInfo>>{alice});
  auto sets = server.Sets();
  ASSERT_GE(sets.size(), 2u);
  for (const OutputVolume& v : sets) EXPECT_EQ(v.owner, alice);
  EXPECT_EQ(sets.back(), (OutputVolume{{0.1, 0.2}, true, alice}));
}

// Muting or turning down during the alarm is undone at the next re-assertion.
TEST(OutputOverrideTest, MuteDuringTheAlarmIsOverruled) {
  testutil::FakeHost host;
  FakeServer server(host);
  {
    auto hold = OutputOverride::Begin(host, 100, std::nullopt);
    ASSERT_TRUE(server.WaitFor(kLoud));
    server.Press({{1.0}, true});
    EXPECT_TRUE(server.WaitFor(kLoud));
    server.Press({{0.0}, false});
    EXPECT_TRUE(server.WaitFor(kLoud));
  }
  EXPECT_EQ(server.State(), kUsers);
}

// A server that cannot be read yet is asked again; nothing is set before the user's
// state is known, so what is given back is always theirs.
TEST(OutputOverrideTest, SetsOnlyOnceTheUsersStateIsKnown) {
  testutil::FakeHost host;
  FakeServer server(host);
  server.FailReads(2);
  testutil::LogCapture logs;
  {
    auto hold = OutputOverride::Begin(host, 100, std::nullopt);
    ASSERT_TRUE(server.WaitFor(kLoud));
  }
  EXPECT_EQ(server.Reads(), 3);
  EXPECT_EQ(server.Sets().front(), kLoud);
  EXPECT_EQ(server.State(), kUsers);
  auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("retrying") != l.npos; }),
            1);
}

// Without any volume control the alarm plays on as before: nothing is set, and the
// warning comes once for the process, not once per alarm. (No other test of this binary
// meets a host without control, so the one warning is this test's.)
TEST(OutputOverrideTest, NoVolumeControlWarnsOnce) {
  testutil::FakeHost host;
  std::atomic<int> sets{0}, reads{0};
  host.GetOutputVolumeAnswer =
      [&](const std::optional<platform::ConsoleUserInfo>&) -> base::Result<OutputVolume> {
    ++reads;
    return std::unexpected(base::Error::WrapText(
        "no output volume control: pactl not found on PATH", platform::kNoVolumeControl));
  };
  host.SetOutputVolumeAnswer = [&](const OutputVolume&) -> base::Status {
    ++sets;
    return {};
  };
  testutil::LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    const int before = reads.load();
    auto hold = OutputOverride::Begin(host, 100, std::nullopt);
    ASSERT_TRUE(testutil::WaitFor([&] { return reads.load() > before; }));
  }
  EXPECT_EQ(sets.load(), 0);
  auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("pactl not found on PATH") != l.npos; }),
            1)
      << logs.Text();
}

class LoudSoundActionTest : public actions_test::FakePlayerTest {};

// The player starts before the sound server has even answered (a slow server delays
// nothing), and when the firing returns the user's volume is back.
TEST_F(LoudSoundActionTest, PlayerStartsFirstAndTheVolumeIsBackWhenFireReturns) {
  testutil::FakeHost host;
  FakeServer server(host);
  auto read = host.GetOutputVolumeAnswer;
  const std::string started = dir_.Join("started"), release = dir_.Join("release");
  host.GetOutputVolumeAnswer = [&, read](const std::optional<platform::ConsoleUserInfo>& owner) {
    EXPECT_TRUE(WaitForFile(started));  // the player runs while the read is outstanding
    return read(owner);
  };
  Player("touch \"$DIR/started\"\nwhile [ ! -e \"$DIR/release\" ]; do sleep 0.01; done\n");

  SoundAction action("", host);
  action.VolumePercent = 70;
  std::stop_source never;
  std::jthread firing([&] { EXPECT_TRUE(action.Fire(never.get_token(), core::Event{})); });
  ASSERT_TRUE(server.WaitFor({{0.7}, false}));
  testutil::WriteFile(release, "");
  firing.join();
  EXPECT_EQ(server.State(), kUsers);
}

// The volume held is the guard's owner's, not that of whoever is at the console (a
// login screen's account, another user after "switch user"); without an owner function
// it is the console user's the player was chosen for.
TEST_F(LoudSoundActionTest, TheOwnersVolumeIsHeldNotTheConsoleUsers) {
  const platform::ConsoleUserInfo owner{"alice", 1000, 1000};
  const platform::ConsoleUserInfo greeter{"gdm", 120, 120, true};
  testutil::FakeHost host;
  FakeServer server(host);
  host.SetRoot(false);
  host.SoundPlayerAnswer = [&] { return platform::SoundPlayback{player_, {}, greeter}; };
  Player("while [ ! -e \"$DIR/release\" ]; do sleep 0.01; done\n");
  struct Case {
    OwnerFunc owner;
    platform::ConsoleUserInfo want;
  } cases[] = {{[&] { return std::optional(owner); }, owner}, {nullptr, greeter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.name);
    const size_t before = server.ReadFor().size();
    ::unlink(dir_.Join("release").c_str());
    SoundAction action("", host, base::Clock::Real(), c.owner);
    action.VolumePercent = 70;
    std::jthread firing([&] { EXPECT_TRUE(action.Fire({}, core::Event{})); });
    EXPECT_TRUE(server.WaitFor({{0.7}, false, c.want}));
    testutil::WriteFile(dir_.Join("release"), "");
    firing.join();
    auto read_for = server.ReadFor();
    ASSERT_EQ(read_for.size(), before + 1);
    EXPECT_EQ(read_for.back(), c.want);
    EXPECT_EQ(server.Sets().back().owner, c.want);
  }
}

}  // namespace
}  // namespace actions
