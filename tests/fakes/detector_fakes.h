// Fakes of the detector's and the monitor's inputs: a motion source, a screen-lock
// monitor and a trigger source, each driven by the test, plus WaitFor for the few places
// where a test must wait for another task to get somewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signals.h"
#include "core/lock_monitor.h"
#include "core/motion_source.h"
#include "core/trigger_source.h"
#include "support/test_util.h"

namespace fakes {

using testutil::WaitFor;

// Everything waiting in a queue, oldest first.
template <class T>
std::vector<T> Drain(base::Queue<T>& q) {
  std::vector<T> out;
  while (auto v = q.TryReceive()) out.push_back(std::move(*v));
  return out;
}

// The first `failures` starts fail at once with "sensor read failed (start N)", or with
// the given errors in turn. Later starts play `play` through the event callback on the
// source's task and then either block until stop (returning the stop cause, as the real
// source does) or return at once without error. Emit and Read call the callbacks of the
// latest start from the test's task, as if the source had seen motion or a reading.
class FakeMotionSource : public core::MotionSource {
 public:
  enum class Then { kBlockUntilStop, kReturnOk };

  explicit FakeMotionSource(int failures = 0, Then then = Then::kBlockUntilStop,
                            std::vector<core::Event> play = {})
      : failures_(failures), then_(then), play_(std::move(play)) {}
  explicit FakeMotionSource(std::vector<base::Error> errors)
      : failures_(static_cast<int>(errors.size())),
        then_(Then::kBlockUntilStop),
        errors_(std::move(errors)) {}

  base::Status Start(std::stop_token st, const core::AccelConfig& cfg,
                     std::function<void(const core::Event&)> on_event,
                     std::function<void(const core::RawReading&)> on_reading,
                     base::Queue<core::ResetRequest>* resets) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++starts_;
      cfg_ = cfg;
      on_event_ = on_event;
      on_reading_ = on_reading;
      resets_ = resets;
    }
    if (n <= failures_) {
      if (!errors_.empty()) return base::Fail(errors_[static_cast<size_t>(n - 1)]);
      return base::Fail(fmt::format("sensor read failed (start {})", n));
    }
    for (const core::Event& ev : play_) on_event(ev);
    if (then_ == Then::kReturnOk) return {};
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    base::WaitForStop(st);
    {
      std::lock_guard lock(mu_);
      running_ = false;
      ++returned_;
    }
    return base::Fail(base::kCanceled);
  }

  void Emit(const core::Event& ev) {
    std::function<void(const core::Event&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_event_;
    }
    fn(ev);
  }
  void Read(const core::RawReading& r) {
    std::function<void(const core::RawReading&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_reading_;
    }
    fn(r);
  }

  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  core::AccelConfig Config() {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  base::Queue<core::ResetRequest>* Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  const int failures_;
  const Then then_;
  const std::vector<core::Event> play_;
  const std::vector<base::Error> errors_;
  std::mutex mu_;
  int starts_ = 0;
  bool running_ = false;
  int returned_ = 0;
  core::AccelConfig cfg_;
  std::function<void(const core::Event&)> on_event_;
  std::function<void(const core::RawReading&)> on_reading_;
  base::Queue<core::ResetRequest>* resets_ = nullptr;
};

// Starts by keeping the callbacks, or fails with `fail`. Lock and Unlock call them from
// the test's task.
class FakeLockMonitor : public core::LockMonitor {
 public:
  explicit FakeLockMonitor(std::optional<base::Error> fail = std::nullopt)
      : fail_(std::move(fail)) {}

  base::Status Start(std::stop_token, std::function<void()> onLock,
                     std::function<void()> onUnlock) override {
    std::lock_guard lock(mu_);
    ++starts_;
    if (fail_) return base::Fail(*fail_);
    on_lock_ = std::move(onLock);
    on_unlock_ = std::move(onUnlock);
    return {};
  }

  void Lock() { call(on_lock_); }
  void Unlock() { call(on_unlock_); }
  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  void call(const std::function<void()>& which) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = which;
    }
    fn();
  }

  const std::optional<base::Error> fail_;
  std::mutex mu_;
  int starts_ = 0;
  std::function<void()> on_lock_, on_unlock_;
};

// Plays `play` on its own task, then waits until stop or until the test calls Fail. On
// stop it returns `onStop` (no error by default). Emit calls the emit callback from the
// test's task.
class FakeTriggerSource : public core::TriggerSource {
 public:
  explicit FakeTriggerSource(std::string name, std::vector<core::Event> play = {},
                             std::optional<base::Error> onStop = std::nullopt)
      : name_(std::move(name)), play_(std::move(play)), on_stop_(std::move(onStop)) {}

  std::string Name() const override { return name_; }

  base::Status Start(std::stop_token st, core::EmitFunc emit) override {
    {
      std::lock_guard lock(mu_);
      emit_ = emit;
    }
    for (const core::Event& ev : play_) emit(ev);
    // Registered before the lock is taken: it runs at once when the stop came first.
    std::stop_callback wake(st, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    running_ = true;
    cv_.wait(lock, [&] { return fail_.has_value() || st.stop_requested(); });
    running_ = false;
    if (fail_) return base::Fail(*fail_);
    if (on_stop_) return base::Fail(*on_stop_);
    return {};
  }

  void Emit(const core::Event& ev) {
    core::EmitFunc fn;
    {
      std::lock_guard lock(mu_);
      fn = emit_;
    }
    fn(ev);
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
    cv_.notify_all();
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  const std::string name_;
  const std::vector<core::Event> play_;
  const std::optional<base::Error> on_stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  core::EmitFunc emit_;
  std::optional<base::Error> fail_;
  bool running_ = false;
};

// Hand a component a fake that the test keeps too, so that the test can still ask the
// fake after the component (which owns what it is given) is gone.
class SharedMotionSource : public core::MotionSource {
 public:
  explicit SharedMotionSource(std::shared_ptr<core::MotionSource> s) : s_(std::move(s)) {}
  base::Status Start(std::stop_token st, const core::AccelConfig& cfg,
                     std::function<void(const core::Event&)> on_event,
                     std::function<void(const core::RawReading&)> on_reading,
                     base::Queue<core::ResetRequest>* resets) override {
    return s_->Start(std::move(st), cfg, std::move(on_event), std::move(on_reading), resets);
  }

 private:
  std::shared_ptr<core::MotionSource> s_;
};

class SharedLockMonitor : public core::LockMonitor {
 public:
  explicit SharedLockMonitor(std::shared_ptr<core::LockMonitor> m) : m_(std::move(m)) {}
  base::Status Start(std::stop_token st, std::function<void()> onLock,
                     std::function<void()> onUnlock) override {
    return m_->Start(std::move(st), std::move(onLock), std::move(onUnlock));
  }

 private:
  std::shared_ptr<core::LockMonitor> m_;
};

}  // namespace fakes
