#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/task_group.h"

namespace base {
namespace {

// One thread runs the process's timers in deadline order. It is created on first use and
// deliberately never destroyed, so timers stopped during exit cannot touch a dead queue.
class TimerQueue {
 public:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  Key Add(Duration d, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Key key{std::chrono::steady_clock::now() + d, next_id_++};
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(fn));
    if (!thread_started_) {
      // Refused a thread, the timer waits in the queue and the next Add tries again:
      // timers run late rather than the process ending.
      if (auto t = StartThread("timer", [this] { Loop(); }); t) {
        t->detach();
        thread_started_ = true;
      } else {
        log::Error("timers wait for a thread", {{"error", t.error()}});
      }
    }
    if (earliest) cv_.notify_one();
    return key;
  }

  bool Remove(const Key& key) {
    std::lock_guard lock(mu_);
    return entries_.erase(key) > 0;
  }

 private:
  void Loop() {
    SetThreadName("kv-timers");
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        // A copy: the entry may be removed while this waits, and wait_until reads its
        // deadline again after waking.
        const auto when = it->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      entries_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> entries_;
  uint64_t next_id_ = 0;
  bool thread_started_ = false;
};

TimerQueue& Timers() {
  static TimerQueue* q = new TimerQueue;
  return *q;
}

class RealTimer : public Timer {
 public:
  explicit RealTimer(TimerQueue::Key key) : key_(key) {}
  bool Stop() override { return Timers().Remove(key_); }

 private:
  TimerQueue::Key key_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<RealTimer>(Timers().Add(d, std::move(fn)));
  }

  bool Sleep(Duration d, std::stop_token st) override {
    if (d > kPlainSleep) return !WaitForStopFor(st, d);
    // One sleep call: a stoppable wait would build a condition variable and register a
    // stop callback for every tick, and its wake-up costs a second system call.
    if (st.stop_requested()) return false;
    std::this_thread::sleep_for(d);
    return !st.stop_requested();
  }

  bool WaitUntil(Waker& w, uint64_t seen, TimePoint deadline) override {
    Duration left = deadline - Now();
    if (left <= Duration::zero()) return false;
    return w.WaitPastFor(seen, left);
  }
};

}  // namespace

bool Clock::WaitUntil(Waker& w, uint64_t seen, TimePoint deadline) {
  Duration left = deadline - Now();
  if (left <= Duration::zero()) return false;
  auto slot = std::make_shared<detail::WakerSlot>(&w);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Timer> t = AfterFunc(left, [slot, fired] {
    fired->store(true);
    slot->Notify();
  });
  w.WaitPast(seen);
  t->Stop();
  slot->Clear();
  return !fired->load();
}

TimePoint NextDeadline(TimePoint due, Duration period, TimePoint now) {
  // In the system clock's own unit, which is coarser than nanoseconds on macOS.
  const auto step = std::chrono::duration_cast<TimePoint::duration>(period);
  TimePoint next = due + step;
  if (next <= now || next > now + step) next = now + step;
  return next;
}

Clock& Clock::Real() {
  static RealClock* c = new RealClock;
  return *c;
}

// Written with a stop_callback rather than condition_variable_any's stop_token overloads,
// which the jthread polyfill cannot provide. The callback is registered before the lock is
// taken: it runs at once when the stop came first, and takes the lock itself.
bool WaitForStopFor(std::stop_token st, std::optional<Duration> limit) {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_callback wake(st, [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  auto stopped = [&] { return st.stop_requested(); };
  if (!limit) {
    cv.wait(lock, stopped);
    return true;
  }
  return cv.wait_for(lock, *limit, stopped);
}

void WaitForStop(std::stop_token st) { WaitForStopFor(st, std::nullopt); }

// --- Ticker ---

struct Ticker::State {
  std::mutex mu;
  Clock* clock;
  Duration period;
  Queue<TimePoint>* out;
  std::unique_ptr<Timer> timer;
  bool stopped = false;
};

namespace {
void ArmTick(const std::shared_ptr<Ticker::State>& s);
}

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->period = period;
  state_->out = &C;
  std::lock_guard lock(state_->mu);
  ArmTick(state_);
}

namespace {
// Called with s->mu held.
void ArmTick(const std::shared_ptr<Ticker::State>& s) {
  std::weak_ptr<Ticker::State> weak = s;
  s->timer = s->clock->AfterFunc(s->period, [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    s->out->TrySend(s->clock->Now());
    ArmTick(s);
  });
}
}  // namespace

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
}

Ticker::~Ticker() { Stop(); }

// --- OneShot ---

struct OneShot::State {
  std::mutex* guard;
  Func fn;
  // Written only with both *guard and mu held, so either one is enough to read them.
  uint64_t arming = 0;  // changes on every Reset and Stop
  bool armed = false;
  std::unique_ptr<Timer> timer;

  // Guards what follows. Never held while taking *guard.
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;     // the owner is being destroyed
  int inFlight = 0;        // expiries past the arming check that may still take *guard
  std::thread::id runner;  // the thread running fn, while one does
};

OneShot::OneShot(Clock& clock, std::mutex& guard, Func fn)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->guard = &guard;
  state_->fn = std::move(fn);
}

OneShot::~OneShot() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  if (state_->timer) state_->timer->Stop();
  // Destroyed from inside its own function: that expiry is the caller, not one to wait for.
  int self = state_->runner == std::this_thread::get_id() ? 1 : 0;
  state_->idle.wait(lock, [&] { return state_->inFlight <= self; });
}

void OneShot::Reset(Duration d) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  if (s.timer) s.timer->Stop();
  uint64_t arming = ++s.arming;
  s.armed = true;
  std::weak_ptr<State> weak = state_;
  s.timer = clock_.AfterFunc(d, [weak, arming] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->closed || s->arming != arming) return;
      ++s->inFlight;
    }
    std::unique_lock held(*s->guard);
    bool current;
    {
      std::lock_guard lock(s->mu);
      current = !s->closed && s->arming == arming;
      if (current) {
        s->armed = false;
        s->runner = std::this_thread::get_id();
      }
    }
    if (current) s->fn(held);
    if (held.owns_lock()) held.unlock();
    std::lock_guard lock(s->mu);
    if (current) s->runner = {};
    --s->inFlight;
    s->idle.notify_all();
  });
}

void OneShot::Stop() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  ++s.arming;
  s.armed = false;
  if (s.timer) s.timer->Stop();
  s.timer.reset();
}

bool OneShot::Armed() const { return state_->armed; }

}  // namespace base
