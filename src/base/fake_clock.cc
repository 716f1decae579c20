/*
 * Simulates time with a number that Advance moves and a map of pending callbacks ordered by
 * deadline, then by creation. One mutex guards this state, and callbacks run with it released.
 * Sleep waits on the condition variable, while WaitUntil waits on the caller's Waker and puts an
 * entry in the timer map to wake it at the deadline.
 */
#include "base/fake_clock.h"

#include <algorithm>

namespace base {

class FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* clock, FakeClock::Key key) : clock_(clock), key_(key) {}
  bool Stop() override {
    std::lock_guard lock(clock_->mu_);
    // Advance erases an entry before running it, so this returns false once the callback has
    // started, and does not wait for it to finish. The clock must outlive the timer.
    return clock_->timers_.erase(key_) > 0;
  }

 private:
  FakeClock* clock_;
  FakeClock::Key key_;
};

FakeClock::FakeClock(TimePoint start) : now_(start), start_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_ + std::chrono::duration_cast<TimePoint::duration>(wall_step_);
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_ - start_));
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_step_ += d;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // The counter keeps timers with equal deadlines apart and makes them fire in the order they were
  // created.
  Key key{now_ + std::chrono::duration_cast<TimePoint::duration>(d), next_id_++};
  timers_.emplace(key, std::move(fn));
  return std::make_unique<FakeTimer>(this, key);
}

bool FakeClock::Sleep(Duration d, std::stop_token st) {
  // Registered before taking the lock: it runs at once when stop is already requested.
  std::stop_callback wake(st, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  // Declared after the stop callback, so the mutex is released before that callback is destroyed;
  // its destructor may have to wait for a callback that needs the mutex.
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  TimePoint deadline = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return st.stop_requested() || now_ >= deadline; });
  --sleepers_;
  return !st.stop_requested();
}

bool FakeClock::WaitUntil(Waker& w, uint64_t seen, TimePoint deadline) {
  auto slot = std::make_shared<detail::WakerSlot>(&w);
  Key key;
  {
    std::lock_guard lock(mu_);
    if (now_ >= deadline) return false;
    // At the absolute deadline: an Advance that lands between the caller's reading of
    // Now() and this still fires it on time.
    key = Key{deadline, next_id_++};
    timers_.emplace(key, [slot] { slot->Notify(); });
    waiting_.insert(key);
  }
  w.WaitPast(seen);
  // Advance may already have taken the callback out of the map without having run it; the callback
  // shares ownership of the slot, so it can still call Notify after this function returns.
  slot->Clear();
  std::lock_guard lock(mu_);
  waiting_.erase(key);
  timers_.erase(key);
  return now_ < deadline;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  TimePoint target = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  // The map is looked at afresh each round, so timers added by callbacks count too: with
  // Advance(10s), a timer that re-arms itself every 3s fires at 3, 6 and 9.
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto it = timers_.begin();
    // A timer set with a deadline already past must not move time backwards.
    now_ = std::max(now_, it->first.first);
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    cv_.notify_all();
    // Callbacks may call AfterFunc, Stop or Now, which take this mutex.
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
  cv_.notify_all();
}

bool FakeClock::AwaitSleepers(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= n; });
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

size_t FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                           [&](const Key& k) { return k.first > now_; }));
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace base
