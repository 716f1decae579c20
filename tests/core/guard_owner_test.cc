#include "core/guard_owner.h"

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/test_util.h"

namespace core {
namespace {

const platform::ConsoleUserInfo kAlice{.name = "alice", .uid = 1001, .gid = 1001};
const platform::ConsoleUserInfo kBob{.name = "bob", .uid = 1002, .gid = 1002};
const platform::ConsoleUserInfo kGreeter{.name = "gdm", .uid = 120, .gid = 120, .greeter = true};

// A seat the test hands around, and the lock state of whatever session is active on it.
class GuardOwnerTest : public ::testing::Test {
 protected:
  GuardOwnerTest() {
    host_.ConsoleUserAnswer = [this] { return at_; };
    host_.ScreenLockAnswer = [this] { return active_locked_.load(); };
    host_.UserHomeAnswer = [](const std::string& name) -> base::Result<std::string> {
      return "/home/" + name;
    };
  }

  std::optional<platform::ConsoleUserInfo> at_;  // set before the owner is asked
  std::atomic<int> active_locked_{0};
  testutil::FakeHost host_;
  testutil::TempDir state_;
};

// The console's way through a day, each step with the owner and the guard's lock state
// expected after it. The active session's own lock answer is what a host reports for
// it: a login screen is never "locked".
TEST_F(GuardOwnerTest, ConsoleTransitions) {
  struct Step {
    const char* what;
    std::optional<platform::ConsoleUserInfo> at;
    int active_locked;
    std::optional<std::string> owner;
    int lock_state;
  };
  const Step steps[] = {
      {"boot into the login screen", kGreeter, 0, std::nullopt, -1},
      {"nobody at the console", std::nullopt, -1, std::nullopt, -1},
      {"alice logs in", kAlice, 0, "alice", 0},
      {"alice locks the screen", kAlice, 1, "alice", 1},
      {"switch user: the login screen", kGreeter, 0, "alice", 1},
      {"another virtual terminal, no session", std::nullopt, -1, "alice", 1},
      {"back to alice, still locked", kAlice, 1, "alice", 1},
      {"alice unlocks", kAlice, 0, "alice", 0},
      {"bob logs in beside her", kBob, 0, "bob", 0},
      {"alice's session again, unlocked", kAlice, 0, "alice", 0},
      {"bob's session while alice owns", kBob, 0, "bob", 0},
  };
  GuardOwner owner(host_, state_.path());
  for (const Step& s : steps) {
    at_ = s.at;
    active_locked_ = s.active_locked;
    std::optional<platform::ConsoleUserInfo> got = owner.Decide();
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, s.owner) << s.what;
    if (got) {
      EXPECT_FALSE(got->greeter) << s.what;
    }
    EXPECT_EQ(owner.LockState(), s.lock_state) << s.what;
    EXPECT_EQ(owner.Present(), s.owner && s.at && s.at->name == *s.owner) << s.what;
  }
}

TEST_F(GuardOwnerTest, TheOwnerAndTheirConfigOutliveARestart) {
  at_ = kAlice;
  config::Config c = config::DefaultConfig();
  c.Sensitivity = 0.42;
  c.Actions.Webhook.Secret = "s3cret";
  {
    GuardOwner owner(host_, state_.path());
    EXPECT_FALSE(owner.KeptConfig());
    ASSERT_TRUE(owner.Decide());
    owner.KeepConfig(c);
  }
  // Secrets of the owner's live in root's own directory only, readable by root alone.
  for (const char* name : {"owner.json", "owner-config.json"}) {
    struct stat st{};
    ASSERT_EQ(::stat(state_.Join(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A boot into the login screen: the remembered owner, and what they last had.
  at_ = kGreeter;
  GuardOwner after(host_, state_.path());
  EXPECT_EQ(after.Current(), (platform::ConsoleUserInfo{kAlice.name, kAlice.uid, kAlice.gid}));
  EXPECT_EQ(after.Decide()->name, "alice");
  EXPECT_EQ(after.Home().value(), "/home/alice");
  EXPECT_EQ(after.LockState(), 1);
  EXPECT_EQ(after.KeptConfig(), c);

  // A command only reads what the daemon remembers, and changes none of it.
  at_ = kBob;
  {
    GuardOwner command(host_, state_.path(), false);
    EXPECT_EQ(command.Decide()->name, "bob");
    command.KeepConfig(config::DefaultConfig());
  }
  at_ = kGreeter;
  GuardOwner unchanged(host_, state_.path());
  EXPECT_EQ(unchanged.Decide()->name, "alice");
  EXPECT_EQ(unchanged.KeptConfig(), c);

  // Nothing remembered where nothing may be: a user's process keeps no state.
  GuardOwner stateless(host_);
  EXPECT_FALSE(stateless.Decide());
  EXPECT_TRUE(stateless.Home().error().Is(kNoOwner));
}

TEST_F(GuardOwnerTest, AForeignOrBrokenStateFileIsIgnored) {
  for (const char* text : {"", "{", "[]", R"({"uid":-1,"gid":1,"name":"x"})",
                           R"({"uid":1,"gid":1})", R"({"uid":"1","gid":1,"name":"x"})"}) {
    testutil::WriteFile(state_.Join("owner.json"), text, 0600);
    at_ = std::nullopt;
    GuardOwner owner(host_, state_.path());
    EXPECT_FALSE(owner.Current()) << text;
  }
  // Never read through a link another hand put there.
  testutil::WriteFile(state_.Join("elsewhere"), R"({"uid":1,"gid":1,"name":"x"})", 0600);
  ::unlink(state_.Join("owner.json").c_str());
  ASSERT_EQ(::symlink(state_.Join("elsewhere").c_str(), state_.Join("owner.json").c_str()), 0);
  GuardOwner owner(host_, state_.path());
  EXPECT_FALSE(owner.Current());
}

// The answer of a lock query that the console changed hands during: the login screen's
// "unlocked" must not pass for the owner's.
TEST_F(GuardOwnerTest, ASwitchDuringTheLockQueryCountsAsAway) {
  at_ = kAlice;
  GuardOwner owner(host_, state_.path());
  ASSERT_TRUE(owner.Decide());
  host_.ScreenLockAnswer = [this] {
    at_ = kGreeter;  // "switch user" lands between the two looks at the console
    return 0;
  };
  EXPECT_EQ(owner.LockState(), 1);
}

}  // namespace
}  // namespace core
