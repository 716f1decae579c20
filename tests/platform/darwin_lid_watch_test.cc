#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/darwin/lid_watch.h"
#include "platform/darwin_fixture.h"

namespace platform::darwin {
namespace {

using Notice = Host::LidNotice;

// Runs watchLid on its own thread and collects its notices.
class Watcher {
 public:
  explicit Watcher(const Frameworks& fw)
      : thread_([this, &fw](std::stop_token st) {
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
    cv_.wait(lock, [&] { return notices_.size() >= n || result_.has_value(); });
    return notices_;
  }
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
  std::jthread thread_;
};

void awaitRegistered(int n) {
  while (fakeos::LiveNotifications() < n) std::this_thread::yield();
}

using DarwinLidWatchTest = DarwinTest;

// Closing the lid on battery: the clamshell message, then the sleep, which must be
// allowed, then the wake with the lid open again and the sleep's reason.
TEST_F(DarwinLidWatchTest, ReportsTheClamshellMessageAndTheReasonOfTheSleepOnWake) {
  const fakeos::io_t rootDomain =
      fakeos::AddService("IOPMrootDomain", {{"AppleClamshellState", false}});
  Watcher w(fw());
  awaitRegistered(2);  // the root domain's general interest, and system power

  fakeos::SendClamshellMessage(0b11);  // closed, and the close will sleep
  fakeos::SendPowerMessage(kIOMessageCanSystemSleep, 41);
  fakeos::SendPowerMessage(kIOMessageSystemWillSleep, 42);
  EXPECT_EQ(w.Await(1), (std::vector<Notice>{{1, false}}));

  fakeos::SetServiceProperty(rootDomain, "Last Sleep Reason", std::string("Clamshell Sleep"));
  fakeos::SetServiceProperty(rootDomain, "AppleClamshellState", false);
  fakeos::SendPowerMessage(kIOMessageSystemHasPoweredOn, 0);
  EXPECT_EQ(w.Await(2), (std::vector<Notice>{{1, false}, {0, true}}));

  // A later sleep for another reason is no lid close; the reason read is this sleep's.
  fakeos::SetServiceProperty(rootDomain, "Last Sleep Reason", std::string("Idle Sleep"));
  fakeos::SendPowerMessage(kIOMessageSystemHasPoweredOn, 0);
  fakeos::SendClamshellMessage(0);
  EXPECT_EQ(w.Await(4), (std::vector<Notice>{{1, false}, {0, true}, {0, false}, {0, false}}));

  EXPECT_EQ(w.Stop(), true);
  EXPECT_EQ(fakeos::PowerChangesAllowed(), (std::vector<intptr_t>{41, 42}));
  EXPECT_EQ(fakeos::LiveNotifications(), 0);
  ExpectBalanced();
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
    EXPECT_TRUE(w.Await(1).empty());
    EXPECT_EQ(w.Stop(), false);
    EXPECT_EQ(fakeos::LiveNotifications(), 0);
    ExpectBalanced();
  }
}

}  // namespace
}  // namespace platform::darwin
