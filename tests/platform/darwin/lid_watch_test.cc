/*
 * Plays lid, sleep and wake events on the test's thread while watchLid listens on another, then
 * compares the notices in order. A Watcher owns the listening thread and shares the notices and
 * the final result under one mutex. Events may be sent only after the watch has registered, and
 * Stop comes after the expected notices have arrived. A watch that cannot be set up returns false
 * and gives no notices.
 */
#include "platform/darwin/lid_watch.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/darwin/fixture.h"

namespace platform::darwin {
namespace {

using Notice = Host::LidNotice;

// Runs watchLid on its own thread and collects its notices.
class Watcher {
 public:
  explicit Watcher(const Frameworks& fw)
      : thread_([this, &fw](std::stop_token st) {
          // The mutex is taken inside the callback and again after watchLid returns, but not
          // across the call, where it would block the callback. `fw` is held by reference and must
          // outlive the watcher.
          bool r = watchLid(fw, st, [this](Notice n) {
            std::lock_guard lock(mu_);
            notices_.push_back(n);
            cv_.notify_all();
          });
          std::lock_guard lock(mu_);
          result_ = r;
          cv_.notify_all();
        }) {}

  // Waits until `n` notices have come (or the watcher returned) and gives them.
  std::vector<Notice> Await(size_t n) {
    std::unique_lock lock(mu_);
    // The result ends the wait too, so a watch that failed does not hang the test, and a call
    // after Stop returns at once with all that came.
    cv_.wait(lock, [&] { return notices_.size() >= n || result_.has_value(); });
    return notices_;
  }
  // Call it once: joining a second time would throw. The result is set by the time join returns.
  std::optional<bool> Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notice> notices_;
  std::optional<bool> result_;
  // Declared last so that the members its body uses exist before it starts and are destroyed only
  // after it has been stopped and joined.
  std::jthread thread_;
};

// An event sent before registration could be missed. The loop has no time limit, so `n` must be a
// number the watch really reaches.
void awaitRegistered(int n) {
  while (fakeos::LiveNotifications() < n) std::this_thread::yield();
}

using DarwinLidWatchTest = DarwinTest;

// Lid and sleep as the kernel tells them, in its order: each close is reported once,
// by its clamshell message, or by the wake when no message told of it.
TEST_F(DarwinLidWatchTest, ReportsEachCloseOnceWhateverTheSleepBetween) {
  struct Case {
    const char* name;
    // Plays the machine; `seen(n)` waits for the watch's first n notices.
    std::function<void(fakeos::io_t rootDomain, const std::function<void(size_t)>& seen)> machine;
    // The first value is the lid, 1 closed and 0 open; the second is true when a wake reveals a
    // close that no message told of. A told close gives {1, false} and then false flags, an untold
    // one ends in {0, true}.
    std::vector<Notice> want;
  } cases[] = {
      {"close that sleeps, then open: the wake's reason is a close already told",
       [](fakeos::io_t, auto&) {
         fakeos::CloseLid(true, 42);
         fakeos::SystemWake(false);
       },
       {{1, false}, {0, false}, {0, false}}},
      {"a lid sleep whose close no message told",
       [](fakeos::io_t rootDomain, auto&) {
         // Changes the property without sending a message, which leaves the sleep reason as the
         // only trace of the close.
         fakeos::SetServiceProperty(rootDomain, "AppleClamshellState", true);
         fakeos::SystemSleep("Clamshell Sleep", 42);
         fakeos::SystemWake(false);
       },
       {{0, false}, {0, true}}},
      {"the same, a background wake rewriting the reason before the wake",
       [](fakeos::io_t rootDomain, auto&) {
         fakeos::SetServiceProperty(rootDomain, "AppleClamshellState", true);
         fakeos::SystemSleep("Clamshell Sleep", 42);
         fakeos::DarkWakeAndSleep(true, "Maintenance Sleep");
         fakeos::SystemWake(false);
       },
       {{0, false}, {0, true}}},
      {"idle sleep and wake with the lid open",
       [](fakeos::io_t, auto&) {
         fakeos::SendPowerMessage(kIOMessageCanSystemSleep, 41);
         fakeos::SystemSleep("Idle Sleep", 42);
         fakeos::SystemWake(false);
       },
       {{0, false}}},
      {"closed during an idle sleep, seen by a background wake",
       [](fakeos::io_t, auto&) {
         fakeos::SystemSleep("Idle Sleep", 42);
         fakeos::DarkWakeAndSleep(true, "Clamshell Sleep");
         fakeos::SystemWake(false);
       },
       {{1, false}, {0, false}, {0, false}}},
      {"closed without sleeping, then an idle sleep, woken still closed",
       [](fakeos::io_t, auto&) {
         fakeos::CloseLid(false, 0);
         fakeos::SystemSleep("Idle Sleep", 42);
         fakeos::SystemWake(true);
       },
       {{1, false}, {1, false}}},
      {"two lid sleeps in a row, each close told",
       [](fakeos::io_t, auto& seen) {
         fakeos::CloseLid(true, 42);
         fakeos::SystemWake(false);
         seen(3);  // the wake is over before the lid closes again
         fakeos::CloseLid(true, 43);
         fakeos::SystemWake(false);
       },
       {{1, false}, {0, false}, {0, false}, {1, false}, {0, false}, {0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    const fakeos::io_t rootDomain =
        fakeos::AddService("IOPMrootDomain", {{"AppleClamshellState", false}});
    Watcher w(fw());
    awaitRegistered(2);  // the root domain's general interest, and system power
    c.machine(rootDomain, [&w](size_t n) { w.Await(n); });
    EXPECT_EQ(w.Await(c.want.size()), c.want);
    EXPECT_EQ(w.Stop(), true);
    // The watch has ended, so asking for one more notice does not block and would show a surplus
    // one.
    EXPECT_EQ(w.Await(c.want.size() + 1), c.want) << "nothing more came";
    // Each case has a sleep numbered 42, so one check serves them all: a sleep the watch was told
    // of must be allowed by its own number.
    const std::vector<intptr_t> allowed = fakeos::PowerChangesAllowed();
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), 42), allowed.end()) << "sleep allowed";
    EXPECT_EQ(fakeos::LiveNotifications(), 0);
    ExpectBalanced();
  }
}

TEST_F(DarwinLidWatchTest, WithoutTheClamshellNotificationReturnsAtOnce) {
  struct Case {
    const char* name;
    bool rootDomain;
    int32_t interestResult;
  } cases[] = {
      {"no root domain", false, 0},
      {"the interest is refused", true, static_cast<int32_t>(0xE00002C1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    if (c.rootDomain) fakeos::AddService("IOPMrootDomain", {{"AppleClamshellState", false}});
    fakeos::SetInterestResult(c.interestResult);
    Watcher w(fw());
    // No notice can come, so this wait ends when watchLid returns. That also rules out waiting for
    // registration here, which would never finish.
    EXPECT_TRUE(w.Await(1).empty());
    EXPECT_EQ(w.Stop(), false);
    EXPECT_EQ(fakeos::LiveNotifications(), 0);
    ExpectBalanced();
  }
}

}  // namespace
}  // namespace platform::darwin
