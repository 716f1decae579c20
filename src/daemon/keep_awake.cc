#include "daemon/keep_awake.h"

#include <chrono>
#include <cmath>

#include "base/log.h"
#include "base/task_group.h"

namespace guard {
namespace {

base::Duration minutes(double m) {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double, std::ratio<60>>(m));
}

}  // namespace

KeepAwake::KeepAwake(platform::Host& host, std::string state_dir,
                     const config::KeepAwakeConfig& settings, std::function<bool()> armed,
                     base::Clock& clock)
    : host_(host),
      state_dir_(std::move(state_dir)),
      armed_(std::move(armed)),
      clock_(clock),
      settings_(settings),
      limit_(clock, mu_,
             [this](std::unique_lock<std::mutex>&) {
               spent_ = true;
               wakeLocked();
             }),
      battery_check_(clock, mu_, [this](std::unique_lock<std::mutex>&) { wakeLocked(); }) {}

KeepAwake::~KeepAwake() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  on_stop_.reset();
  std::lock_guard lk(mu_);
  limit_.Stop();
  battery_check_.Stop();
}

base::Status KeepAwake::Start(std::stop_token st) {
  if (host_.ClearLeftoverAwakeHold(state_dir_)) {
    base::log::Info("keep awake: cleared the sleep setting an earlier run left behind");
  }
  auto t = base::StartThread("keep-awake", [this](std::stop_token own) {
    base::SetThreadName("kv-awake");
    run(own);
  });
  if (!t) return std::unexpected(t.error());
  task_ = std::move(*t);
  on_stop_.emplace(st, std::function<void()>([this] { task_.request_stop(); }));
  return {};
}

void KeepAwake::wakeLocked() {
  dirty_ = true;
  cv_.notify_all();
}

void KeepAwake::Recheck() {
  std::lock_guard lk(mu_);
  wakeLocked();
}

void KeepAwake::SetSettings(const config::KeepAwakeConfig& settings) {
  std::lock_guard lk(mu_);
  if (settings.MaxMinutes != settings_.MaxMinutes && limit_from_ && !spent_) {
    if (settings.MaxMinutes == 0) {
      limit_.Stop();
    } else {
      auto left = *limit_from_ + minutes(settings.MaxMinutes) - clock_.SteadyNow();
      if (left <= base::Duration::zero()) {
        limit_.Stop();
        spent_ = true;
      } else {
        limit_.Reset(std::chrono::duration_cast<base::Duration>(left));
      }
    }
  }
  settings_ = settings;
  wakeLocked();
}

void KeepAwake::run(std::stop_token st) {
  // A plain wait and a callback rather than the wait that takes a stop token, which
  // Korvalen's own jthread (for libraries without one) cannot offer. Notified under
  // the lock, so the stop cannot slip in between the check and the wait.
  std::stop_callback wake(st, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return dirty_ || st.stop_requested(); });
    if (st.stop_requested()) break;
    dirty_ = false;
    reconcile(lk);
  }
  limit_.Stop();
  battery_check_.Stop();
  release(lk, "the daemon stops");
}

void KeepAwake::reconcile(std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  const bool armed = armed_();
  lk.lock();
  const bool period = armed && settings_.Enabled;
  if (period != period_) {
    // A new arming (or the setting turned on while armed) starts afresh.
    period_ = period;
    spent_ = false;
    low_battery_ = false;
    limit_from_.reset();
    limit_.Stop();
  }
  if (!period) {
    battery_check_.Stop();
    release(lk, !armed ? "disarmed" : "keep_awake.enabled is off");
    return;
  }
  if (spent_) {
    battery_check_.Stop();
    release(lk, "armed longer than keep_awake.max_minutes");
    return;
  }
  // Read while armed with the setting on, held or not: a charger plugged in lets a
  // hold given up for the battery be taken again.
  battery_check_.Reset(kBatteryCheckPeriod);
  const int64_t floor = settings_.BatteryFloorPercent;
  lk.unlock();
  std::optional<platform::BatteryReading> battery = host_.Battery();
  lk.lock();
  const bool low = floor > 0 && battery && battery->discharging && battery->percent < floor;
  if (low) {
    if (!low_battery_) {
      base::log::Info("keep awake: battery below the floor, the machine may sleep",
                      {{"battery_percent", battery->percent}, {"battery_floor_percent", floor}});
    }
    low_battery_ = true;
    release(lk, "battery below keep_awake.battery_floor_percent");
    return;
  }
  low_battery_ = false;
  take(lk);
}

void KeepAwake::take(std::unique_lock<std::mutex>& lk) {
  if (hold_) return;
  lk.unlock();
  auto hold = host_.HoldAwake(state_dir_);
  lk.lock();
  if (!hold) {
    // Without logind or the privilege to change the power setting the guard still
    // guards, only a closed lid may end it; said once, then at debug level.
    if (!warned_) {
      base::log::Warn("keep awake unavailable: closing the lid may suspend the machine",
                      {{"error", hold.error()}});
      warned_ = true;
    } else {
      base::log::Debug("keep awake unavailable", {{"error", hold.error()}});
    }
    return;
  }
  hold_ = std::move(*hold);
  if (!limit_from_) {
    limit_from_ = clock_.SteadyNow();
    if (settings_.MaxMinutes > 0) limit_.Reset(minutes(settings_.MaxMinutes));
  }
  base::log::Info("keep awake: holding the machine awake while armed",
                  {{"max_minutes", settings_.MaxMinutes},
                   {"battery_floor_percent", settings_.BatteryFloorPercent}});
  // Last, so that whoever sees the hold also finds its time limit running and its line
  // logged.
  holding_ = true;
}

void KeepAwake::release(std::unique_lock<std::mutex>& lk, const char* why) {
  if (!hold_) return;
  std::unique_ptr<platform::AwakeHold> hold = std::move(hold_);
  holding_ = false;
  lk.unlock();
  hold.reset();
  lk.lock();
  base::log::Info("keep awake: released, the machine may sleep", {{"reason", why}});
}

}  // namespace guard
