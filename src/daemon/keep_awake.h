// Keeping the machine awake while the guard is armed, so that a thief who closes the
// lid meets the lid trigger and the alarm instead of a sleeping laptop. Opt-in
// ("keep_awake" in the configuration).
//
// The machine is held awake while the arming detector is armed and the setting is on,
// and let go when the guard disarms, when the setting goes off, when the daemon stops,
// once one arming has kept it awake for keep_awake.max_minutes, and while it runs on a
// battery below keep_awake.battery_floor_percent, so that a laptop armed in a bag does
// neither cook nor drain. Each hold and release is logged at INFO with its reason.
//
// The hold itself comes from platform::Host::HoldAwake: a call that may wait on the
// system bus, so it is made on a task of its own, never on the delivery loop or a timer.
// Thread safety: every method may be called from any task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/host.h"

namespace guard {

// How often the battery is read while the guard wants the machine awake.
inline constexpr base::Duration kBatteryCheckPeriod = std::chrono::seconds(60);

class KeepAwake {
 public:
  // `armed` answers whether the guard is armed now; it is asked on the keep-awake task
  // after every Recheck, SetSettings and battery check, so a missed notice of a change
  // is made good by the next one. `state_dir` is where a macOS hold keeps its marker.
  // `host` and `clock` must outlive this.
  KeepAwake(platform::Host& host, std::string state_dir, const config::KeepAwakeConfig& settings,
            std::function<bool()> armed, base::Clock& clock = base::Clock::Real());
  // Stops the task, which lets the machine go.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Undoes a hold an earlier run left behind (Host::ClearLeftoverAwakeHold, with an
  // INFO line), then starts the task, which ends on `st` or destruction. Error:
  // "starting keep-awake thread: ...".
  base::Status Start(std::stop_token st);

  // Looks at the arming state again (after an arming change, or a reload that may have
  // changed it).
  void Recheck();
  // New settings; a shorter time limit counts from when this arming's hold was taken.
  void SetSettings(const config::KeepAwakeConfig& settings);

  // Whether the machine is held awake at this moment.
  bool Holding() const { return holding_.load(); }

 private:
  void run(std::stop_token st);
  // On the task: brings the hold in line with the state. Called with lk held; releases
  // it around calls to the host and to `armed_`.
  void reconcile(std::unique_lock<std::mutex>& lk);
  void take(std::unique_lock<std::mutex>& lk);
  void release(std::unique_lock<std::mutex>& lk, const char* why);
  void wakeLocked();

  platform::Host& host_;
  const std::string state_dir_;
  const std::function<bool()> armed_;
  base::Clock& clock_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  config::KeepAwakeConfig settings_;  // guarded by mu_
  bool dirty_ = true;                 // guarded by mu_: reconcile is due
  bool period_ = false;               // armed with the setting on, as last seen
  bool spent_ = false;                // this arming reached the time limit
  bool low_battery_ = false;          // released (or not taken) for the battery
  bool warned_ = false;               // the one WARN of a hold that failed
  std::optional<std::chrono::steady_clock::time_point> limit_from_;  // first hold of the arming
  std::unique_ptr<platform::AwakeHold> hold_;                        // touched by the task only
  std::atomic<bool> holding_{false};

  std::jthread task_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  // Declared last: destroyed first, each waiting for an expiry in flight.
  base::OneShot limit_;
  base::OneShot battery_check_;
};

}  // namespace guard
