// Time as a dependency. Code whose behaviour depends on time (bursts, cooldowns,
// incident windows, retry waits) takes a Clock, so tests can drive it with FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/queue.h"
#include "base/time_types.h"

namespace base {

// A scheduled function. Destroying the handle does not cancel it; Stop does.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the function from running. True when it had not yet been taken for
  // running; false when it has run or is about to (a re-armed OneShot ignores such a
  // run itself).
  virtual bool Stop() = 0;
};

class Clock {
 public:
  static constexpr Duration kPlainSleep = std::chrono::milliseconds(20);

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // A clock that never steps: for how long something has run (uptime), never for what
  // time it is. The real one is the system's steady clock.
  virtual std::chrono::steady_clock::time_point SteadyNow() {
    return std::chrono::steady_clock::now();
  }
  // Runs fn once, on a clock thread, after d. fn must not block for long.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Sleeps for d. False when stop was requested first. The real clock sleeps through a
  // short d (kPlainSleep or less) without watching for stop, the cheapest wait there is
  // for a loop that polls at 100 Hz, and returns false when stop came during it.
  virtual bool Sleep(Duration d, std::stop_token st) = 0;
  // Waits until `w` is notified past `seen` (true) or until `deadline` (false, at once
  // when it has passed). The real clock waits on the waker alone, so a deadline wakes
  // nobody but the waiter. The default arms a timer that notifies the waker.
  virtual bool WaitUntil(Waker& w, uint64_t seen, TimePoint deadline);

  // The system clock, shared by the whole process.
  static Clock& Real();
};

namespace detail {

// The waker of a wait that a timer may still notify after the wait has ended: the timer
// holds this slot, and the waiter clears it before its waker goes away.
class WakerSlot {
 public:
  explicit WakerSlot(Waker* w) : w_(w) {}
  void Notify() {
    std::lock_guard lock(mu_);
    if (w_ != nullptr) w_->Notify();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    w_ = nullptr;
  }

 private:
  std::mutex mu_;
  Waker* w_;
};

}  // namespace detail

// Select (queue.h) that also returns at `deadline` of `clock` when no case has an item
// by then: kItem when a case ran, kDeadline, or kStopped once stop is requested. A poll
// loop waits with this instead of a Ticker, so its deadline wakes only the poll loop.
template <class... Cs>
Selected SelectUntil(std::stop_token st, Clock& clock, TimePoint deadline, Cs&&... cases) {
  auto until = [&](Waker& w, uint64_t seen) { return clock.WaitUntil(w, seen, deadline); };
  return detail::SelectWith(st, until, std::forward<Cs>(cases)...);
}

// The deadline of a periodic wait after the one at `due`, kept as a ticker keeps its
// ticks: one period later, or one period from `now` when that is already past (missed
// deadlines are skipped) or more than a period away (the wall clock was set back).
TimePoint NextDeadline(TimePoint due, Duration period, TimePoint now);

// Blocks until st is stop-requested. For a task with nothing left to do but must not end
// before the rest of the run does.
void WaitForStop(std::stop_token st);
// The same for at most `limit` (real time; nullopt: no limit). True when st was stopped.
bool WaitForStopFor(std::stop_token st, std::optional<Duration> limit);

// Delivers the time every period into C (capacity 1; a tick that finds it full is
// dropped, like a slow reader of a ticker would miss it). Stops when destroyed.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Queue<TimePoint> C{1};
  void Stop();

  struct State;  // shared with the armed timer

 private:
  std::shared_ptr<State> state_;
};

// A re-armable one-shot timer that never acts late. Its owner hands it the mutex that
// guards the owner's state; the function runs with that mutex held and only for the
// arming that is current once it holds it, so an expiry that lost a race with Reset or
// Stop does nothing. Reset, Stop and Armed are called with the guard held (from inside
// the function too, which already holds it).
//
// After Stop returns the function does not start again until the next Reset. The
// function may release the guard through `held` to call out (to publish what it did);
// whatever it does after that is no longer ordered with Stop. The destructor waits for
// an expiry that is already in flight, so the owner may destroy the guard and whatever
// the function uses right after it; it is therefore called without the guard held.
class OneShot {
 public:
  using Func = std::function<void(std::unique_lock<std::mutex>& held)>;

  OneShot(Clock& clock, std::mutex& guard, Func fn);
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Arms the timer to fire after d, cancelling any earlier arming.
  void Reset(Duration d);
  // Cancels the arming, if any.
  void Stop();
  // True from Reset until the arming fires or is stopped.
  bool Armed() const;

 private:
  struct State;
  Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace base
