/*
 * Drives a SystemLockMonitor with scripted screen lock answers and a fake clock, then checks the
 * callbacks and log messages that result. The fixture's Play runs one monitor from Start to its
 * end, advancing the clock a second per answer, while a ScriptedQuery shared with the fake host
 * counts the questions. Each clock step waits for its question to arrive, so the test and the
 * polling task stay in step without real sleeps. Callbacks and log lines collect in the fixture
 * and are compared once the monitor is gone.
 */
#include "core/lock_monitor.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Answers the polling task from a script, one answer per call (the last one repeats),
// and lets the test wait until a given number of calls has been made.
class ScriptedQuery {
 public:
  explicit ScriptedQuery(std::vector<int> answers) : answers_(std::move(answers)) {}

  int operator()() {
    std::lock_guard lock(mu_);
    // Needs at least one answer, since size() - 1 would wrap on an empty script. With {1, 0} the
    // calls return 1, 0, 0 and so on.
    int a = answers_[std::min(calls_, answers_.size() - 1)];
    ++calls_;
    cv_.notify_all();
    return a;
  }
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> answers_;
  size_t calls_ = 0;
};

class LockMonitorTest : public ::testing::Test {
 protected:
  // Runs a monitor over `answers`, one tick per answer after the first, then ends it
  // through the stop signal (or, without it, by destroying the monitor).
  void Play(std::vector<int> answers, bool viaStopSignal = true) {
    // Shared with the host's closure because the call count is still read after host and monitor
    // are destroyed.
    auto query = std::make_shared<ScriptedQuery>(answers);
    std::stop_source stop;
    {
      testutil::FakeHost host;
      host.ScreenLockAnswer = [query] { return (*query)(); };
      SystemLockMonitor mon(host, clock, 1s);
      ASSERT_TRUE(
          mon.Start(stop.get_token(), [this] { Record("lock"); }, [this] { Record("unlock"); }));
      ASSERT_TRUE(query->AwaitCalls(1));
      for (size_t i = 1; i < answers.size(); ++i) {
        clock.Advance(1s);
        // Advancing again before this question arrived would break the pairing of one answer with
        // one second.
        ASSERT_TRUE(query->AwaitCalls(i + 1));
      }
      if (viaStopSignal) stop.request_stop();
    }
    // The task has ended and dropped its deadline: time passing asks nothing more.
    EXPECT_EQ(clock.PendingTimers(), 0u);
    size_t calls = query->Calls();
    clock.Advance(5s);
    EXPECT_EQ(query->Calls(), calls);
    // Three answers mean one question at start plus two ticks, so an extra or missing poll shows
    // up here.
    EXPECT_EQ(calls, answers.size());
  }

  void Record(std::string what) {
    std::lock_guard lock(mu);
    callbacks.push_back(std::move(what));
  }

  // The messages of the captured log lines, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& line : logs->Lines()) {
      auto at = line.find(" INFO ");
      // Skips the six characters of " INFO " and drops the line's last character: in a line of 20
      // with the marker at 5, it keeps 8 characters from position 11.
      out.push_back(at == std::string::npos ? line : line.substr(at + 6, line.size() - at - 7));
    }
    return out;
  }

  std::optional<testutil::LogCapture> logs{std::in_place};
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> callbacks;
};

constexpr const char* kNoSession =
    "no GUI session (daemon mode), defaulting to armed, lock state delegated to client";
constexpr const char* kLockedAtStart = "screen is locked, arming detector";
constexpr const char* kUnlockedAtStart = "screen is unlocked, waiting for lock to arm";
constexpr const char* kLocked = "screen locked, armed";
constexpr const char* kUnlocked = "screen unlocked, disarmed";

TEST_F(LockMonitorTest, CallbacksFireOnTheFirstAnswerAndOnChangesOnly) {
  using V = std::vector<std::string>;
  // In {1, -1, -1, 0} the first answer fires lock, both -1 keep that state, and 0 fires unlock. In
  // {0, 0, -1, 0} the -1 likewise keeps the unlocked state, so nothing fires.
  struct Case {
    const char* name;
    std::vector<int> answers;
    V callbacks;
    V messages;
  } cases[] = {
      {"locked at start", {1, 1, 1}, {"lock"}, {kLockedAtStart}},
      {"unlocked at start", {0, 0, -1, 0}, {}, {kUnlockedAtStart}},
      {"lock then unlock",
       {0, 1, 1, 0, 0},
       {"lock", "unlock"},
       {kUnlockedAtStart, kLocked, kUnlocked}},
      {"-1 between locked and unlocked",
       {1, -1, -1, 0},
       {"lock", "unlock"},
       {kLockedAtStart, kUnlocked}},
      {"no session counts as locked",
       {-1, -1, 1, 0, 1},
       {"lock", "unlock", "lock"},
       {kNoSession, kUnlocked, kLocked}},
      {"unknown answer at start counts as unlocked",
       {2, 2, 1},
       {"lock"},
       {kUnlockedAtStart, kLocked}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No lock is needed here, as the previous Play has already ended the task that records.
    callbacks.clear();
    logs.reset();
    logs.emplace();
    Play(c.answers);
    EXPECT_EQ(callbacks, c.callbacks);
    EXPECT_EQ(Messages(), c.messages);
  }
}

TEST_F(LockMonitorTest, DestroyingTheMonitorEndsItsTask) {
  Play({1, 0}, /*viaStopSignal=*/false);
  EXPECT_EQ(callbacks, (std::vector<std::string>{"lock", "unlock"}));
}

// A stop requested beforehand must not suppress the first question: its answer 1 still fires the
// lock callback. The unlock callback may be null here because the script never answers 0.
TEST_F(LockMonitorTest, StopBeforeStartStillAsksOnceAndEnds) {
  auto query = std::make_shared<ScriptedQuery>(std::vector<int>{1});
  std::stop_source stop;
  stop.request_stop();
  {
    testutil::FakeHost host;
    host.ScreenLockAnswer = [query] { return (*query)(); };
    SystemLockMonitor mon(host, clock, 1s);
    ASSERT_TRUE(mon.Start(stop.get_token(), [this] { Record("lock"); }, nullptr));
    ASSERT_TRUE(query->AwaitCalls(1));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(query->Calls(), 1u);
  EXPECT_EQ(callbacks, (std::vector<std::string>{"lock"}));
}

}  // namespace
}  // namespace core
