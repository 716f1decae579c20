// Bounded queues between tasks, and Select, which waits on several of them and a stop
// token at once.
//
// A producer never blocks: TrySend drops what does not fit and says so. A consumer
// blocks in Select (or Receive) until one of its queues has an item or stop is
// requested. Queues notify the consumers sleeping on them through a Waker. A queue's
// slots are made with it, so sending allocates nothing beyond what moving the item in
// does (a signal from a writer that must not allocate is free).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace base {

// What a consumer sleeps on while it waits for any of several queues.
class Waker {
 public:
  // The caller keeps the waker alive until this returns (a queue notifies under its own
  // lock, which the waiter needs to stop listening). The waiter is woken after the lock
  // is let go, so that it does not wake only to block on it.
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  uint64_t seq() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  // Returns once Notify has been called after `seen` was read.
  void WaitPast(uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seq_ != seen; });
  }
  // Like WaitPast, giving up after `d`: false when it gave up.
  template <class Rep, class Period>
  bool WaitPastFor(uint64_t seen, std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return seq_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
};

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity), slots_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends v unless the queue is full; never blocks. False when v was dropped.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (count_ >= capacity_) return false;
    slots_[(head_ + count_) % capacity_].emplace(std::move(v));
    ++count_;
    for (Waker* w : wakers_) w->Notify();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    std::optional<T>& slot = slots_[head_];
    std::optional<T> v = std::move(slot);
    slot.reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    return v;
  }

  // Blocks until an item arrives (returned) or stop is requested (nullopt).
  std::optional<T> Receive(std::stop_token st);

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t capacity() const { return capacity_; }

  void AddWaker(Waker* w) {
    std::lock_guard lock(mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(Waker* w) {
    std::lock_guard lock(mu_);
    wakers_.erase(std::find(wakers_.begin(), wakers_.end(), w));
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  // A ring of capacity_ slots: count_ items from head_ on, oldest first.
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::vector<Waker*> wakers_;
};

// One arm of a Select: a queue and what to do with an item taken from it.
template <class T, class F>
class Case {
 public:
  Case(Queue<T>& q, F fn) : q_(q), fn_(std::move(fn)) {}
  bool TryTake() {
    item_ = q_.TryReceive();
    return item_.has_value();
  }
  void Dispatch() {
    if (item_) fn_(std::move(*item_));
  }
  Queue<T>& queue() { return q_; }

 private:
  Queue<T>& q_;
  F fn_;
  std::optional<T> item_;
};

template <class T, class F>
Case<T, F> On(Queue<T>& q, F fn) {
  return Case<T, F>(q, std::move(fn));
}

// How a Select that can also give up at a deadline ended.
enum class Selected { kItem, kDeadline, kStopped };

namespace detail {

// Select's loop with the wait left to `wait(waker, seen)`, which returns false once the
// caller's deadline has passed (Select's own never does).
template <class Wait, class... Cs>
Selected SelectWith(const std::stop_token& st, Wait&& wait, Cs&&... cases) {
  auto take_one = [&] { return (cases.TryTake() || ...); };
  if (st.stop_requested()) return Selected::kStopped;
  if (take_one()) {
    (cases.Dispatch(), ...);
    return Selected::kItem;
  }
  Waker waker;
  (cases.queue().AddWaker(&waker), ...);
  Selected end = Selected::kStopped;
  {
    std::stop_callback on_stop(st, [&] { waker.Notify(); });
    for (;;) {
      uint64_t seen = waker.seq();
      if (st.stop_requested()) break;
      if (take_one()) {
        end = Selected::kItem;
        break;
      }
      if (!wait(waker, seen)) {
        // An item that came with the deadline is still taken first.
        if (st.stop_requested()) break;
        end = take_one() ? Selected::kItem : Selected::kDeadline;
        break;
      }
    }
  }
  (cases.queue().RemoveWaker(&waker), ...);
  if (end == Selected::kItem) (cases.Dispatch(), ...);
  return end;
}

}  // namespace detail

// Takes one item from the first of `cases` (in the order given) that has one and runs
// that case's function on it, with no lock held; returns true. Returns false without
// running anything once stop is requested. Stop wins over ready items.
template <class... Cs>
bool Select(std::stop_token st, Cs&&... cases) {
  auto forever = [](Waker& w, uint64_t seen) {
    w.WaitPast(seen);
    return true;
  };
  return detail::SelectWith(st, forever, std::forward<Cs>(cases)...) == Selected::kItem;
}

template <class T>
std::optional<T> Queue<T>::Receive(std::stop_token st) {
  std::optional<T> out;
  Select(st, On(*this, [&](T v) { out = std::move(v); }));
  return out;
}

}  // namespace base
