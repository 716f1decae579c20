// A Clock for tests: time moves only when Advance is called. Timers due by then run on
// the advancing thread, in deadline order, with Now() set to their deadline; sleepers
// whose deadline has passed wake up.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace base {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  // Moves with Advance, and not with StepWall.
  std::chrono::steady_clock::time_point SteadyNow() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  bool Sleep(Duration d, std::stop_token st) override;
  // The deadline is a pending timer (PendingTimers counts it) that Advance fires like
  // any other.
  bool WaitUntil(Waker& w, uint64_t seen, TimePoint deadline) override;

  void Advance(Duration d);
  // Steps what Now() says by d, as a change of the system time would, without moving
  // SteadyNow() or any timer.
  void StepWall(Duration d);
  // Blocks until at least n tasks sleep in Sleep (real time limit 10 s); false on timeout.
  bool AwaitSleepers(size_t n);
  size_t PendingTimers();
  // How many tasks wait in WaitUntil for a deadline still ahead. A task whose deadline
  // an Advance has passed no longer counts, even before it runs again: after an Advance,
  // Waiters() >= 1 means the task has come round to its next wait.
  size_t Waiters();
  // Durations passed to Sleep so far, in call order.
  std::vector<Duration> Sleeps();

 private:
  friend class FakeTimer;
  using Key = std::pair<TimePoint, uint64_t>;

  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  const TimePoint start_;
  Duration wall_step_{};
  uint64_t next_id_ = 0;
  std::map<Key, std::function<void()>> timers_;
  size_t sleepers_ = 0;
  std::set<Key> waiting_;  // deadlines of the tasks in WaitUntil
  std::vector<Duration> sleeps_;
};

}  // namespace base
