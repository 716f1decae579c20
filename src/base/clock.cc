#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/thread_name.h"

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
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();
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
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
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

Clock& Clock::Real() {
  static RealClock* c = new RealClock;
  return *c;
}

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
  std::mutex mu;
  std::function<void(uint64_t)> fn;
  std::unique_ptr<Timer> timer;
  std::atomic<uint64_t> generation{0};
};

OneShot::OneShot(Clock& clock, std::function<void(uint64_t)> fn)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

OneShot::~OneShot() { Stop(); }

uint64_t OneShot::Reset(Duration d) {
  std::lock_guard lock(state_->mu);
  if (state_->timer) state_->timer->Stop();
  uint64_t gen = ++state_->generation;
  std::weak_ptr<State> weak = state_;
  state_->timer = clock_.AfterFunc(d, [weak, gen] {
    auto s = weak.lock();
    if (!s || s->generation.load() != gen) return;
    s->fn(gen);
  });
  return gen;
}

void OneShot::Stop() {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
}

bool OneShot::Current(uint64_t generation) const { return state_->generation.load() == generation; }

}  // namespace base
