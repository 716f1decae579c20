// The arming detector stands between the motion source and the monitor. It owns the
// guard's arming state (enabled by the user, screen locked, armed), folds the stream of
// motion events into bursts with a cooldown so that one shake forwards one event,
// reports each finished burst and each change of arming, asks the motion analysis to
// start afresh after each burst, and keeps the accelerometer running: a failing motion
// source is restarted after 2, 4, 8, 16 and 32 s. From its sixth failure on, one for want
// of space, memory or descriptors (base::Error::OutOfResources) is retried every 30 s
// for the rest of the run, with motion paused meanwhile; any other gives motion up, after
// which arming and every other trigger go on without motion.
//
// Not to be confused with detector::Detector, the vibration analyser inside the motion
// source.
//
// Thread safety: every operation may be called from any task. The motion source's task,
// the lock monitor's task, the silence timer, the control handler, the configuration
// reload and the detector's own tasks all call in at once; one mutex serialises them.
//
// Lock order: the detector's mutex is taken first and never while any other lock is
// held by the same task. Under it the detector only takes leaf locks: those of its own
// queues, of the logger, of the silence timer and of the clock. It never calls the motion
// source, the lock monitor or a consumer with it held; status changes are offered after
// it is released, and every offer made under it is non-blocking, so no path waits on a
// consumer while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "core/lock_monitor.h"
#include "core/motion_source.h"
#include "core/types.h"

namespace core {

// Copied in by NewDetector and replaced as a whole by UpdateConfig.
struct DetectorConfig {
  double Sensitivity = 0;       // handed to the motion source, which derives its threshold
  int64_t CooldownMs = 0;       // burst cooldown and silence time (kept >= 100 by config)
  bool OnlyWhenLocked = false;  // motion counts only while the screen is locked
};

// Queue capacities.
inline constexpr size_t kDetectorEventQueue = 16;
inline constexpr size_t kDetectorReadingQueue = 64;
inline constexpr size_t kDetectorBurstQueue = 8;
inline constexpr size_t kDetectorStatusQueue = 8;

// How many times the motion source is started before motion detection is given up, or,
// when it lacks resources, retried at the slower pace below.
inline constexpr int kMotionStartAttempts = 6;
inline constexpr base::Duration kMotionResourceRetryDelay = std::chrono::seconds(30);

// What the detector takes from its surroundings besides its settings and its two sources.
// Every field may be left empty.
struct DetectorDeps {
  // Time, the silence timer and the retry waits. Never null.
  base::Clock* Clock = &base::Clock::Real();
  // Removes stale shared-memory sample segments before each restart of the motion
  // source, so that the next start begins clean. Empty: nothing to remove.
  std::function<void()> CleanupSHM;
};

// The arming state at one moment, read under one lock.
struct ArmingState {
  bool Enabled = false;
  bool Locked = false;
  bool Armed = false;
  bool MotionAvailable = false;
};

class Detector {
 public:
  // A detector with its queues, not yet running: enabled, unlocked, armed unless
  // cfg.OnlyWhenLocked, motion available, no burst. `motion` and `lock` are not null.
  Detector(DetectorConfig cfg, std::unique_ptr<MotionSource> motion,
           std::unique_ptr<LockMonitor> lock, DetectorDeps deps = {});
  // Stops and joins the detector's tasks (as the stop signal would), then the lock
  // monitor's, and waits for a silence-timer expiry that is already running. Callbacks
  // handed out must not be called after this.
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Starts the detector task and returns at once; a second call does nothing. The task
  // starts the lock monitor when OnlyWhenLocked is set at this moment (a start failure
  // goes to Err and ends the task, the motion source then never starts), then runs and
  // supervises the motion source until `st` is stop-requested, the source returns
  // without error, or it has failed six times, the last time for another reason than a
  // want of resources. Errors: "starting detector thread: ..." when the system refuses a
  // thread.
  base::Status Start(std::stop_token st);

  // The switches. Each publishes a StatusChange on Statuses when it changed Armed.
  void Arm();
  void Disarm();
  void SetLocked(bool locked);
  // Replaces all settings at once. A change of OnlyWhenLocked re-applies the arming rule,
  // visible through Armed, but publishes no status change. The sensitivity reaches a
  // running motion source through its sensitivity function.
  void UpdateConfig(DetectorConfig cfg);

  bool Armed();
  bool Enabled();
  bool Locked();
  // False for the rest of the process once the motion source has been given up; false
  // too while it waits for resources, until its first reading or event after that.
  bool MotionAvailable();
  // All four together, so a reader never mixes two moments.
  ArmingState State();

  // The first motion event of each burst, unless a sink takes them.
  base::Queue<Event>& Events() { return events_; }
  // Hands the first motion event of each burst to `sink` instead of the queue, on the
  // task that reads the motion, with the detector's lock held: `sink` must not call the
  // detector. Set before Start.
  void SetEventSink(std::function<void(const Event&)> sink) { event_sink_ = std::move(sink); }
  // Raw readings for live display; dropped silently when full.
  base::Queue<RawReading>& Readings() { return readings_; }
  // Finished bursts; dropped silently when full.
  base::Queue<MotionBurst>& MotionBursts() { return bursts_; }
  // Arming changes; dropped silently when full.
  base::Queue<StatusChange>& Statuses() { return statuses_; }
  // The fatal start error of the detector (a lock monitor that failed to start).
  base::Queue<base::Error>& Err() { return errc_; }

 private:
  void onLock();
  void onUnlock();
  void onMotionEvent(const Event& ev);
  void onReading(const RawReading& r);
  double sensitivity();

  // armed = enabled && (!OnlyWhenLocked || locked); true when that changed armed.
  bool recomputeArmedLocked();
  // Applies `change` under the lock, then publishes a status change if armed changed.
  void setSwitch(const std::function<bool()>& change);

  void closeBurstLocked();
  void armSilenceTimerLocked(base::Duration cooldown);
  base::Duration cooldownLocked() const;

  void run(std::stop_token st);
  void superviseMotion(std::stop_token st);
  // On each reading and event: ends a wait for resources, once.
  void motionSeen();
  // On the stop signal: no silence timer runs or is armed again.
  void stopSilenceTimer();

  base::Clock& clock_;
  const std::function<void()> cleanup_shm_;

  DetectorConfig cfg_;  // guarded by mu_
  std::unique_ptr<MotionSource> motion_;
  std::unique_ptr<LockMonitor> lock_;
  base::Queue<Event> events_{kDetectorEventQueue};
  std::function<void(const Event&)> event_sink_;  // set before Start
  base::Queue<RawReading> readings_{kDetectorReadingQueue};
  base::Queue<MotionBurst> bursts_{kDetectorBurstQueue};
  base::Queue<StatusChange> statuses_{kDetectorStatusQueue};
  base::Queue<base::Error> errc_{1};

  std::mutex mu_;
  bool enabled_ = true;
  bool locked_ = false;
  bool armed_;
  bool motion_available_ = true;
  // Motion is paused for want of resources. Written under mu_; read without it on every
  // reading, so that a running source costs no lock.
  std::atomic<bool> short_of_resources_{false};
  bool in_burst_ = false;
  TimePoint burst_start_{};
  double peak_amplitude_ = 0;
  std::string peak_severity_;
  int64_t event_count_ = 0;
  bool stopped_ = false;  // the stop signal was seen: no silence timer is armed again
  bool started_ = false;
  base::Queue<ResetRequest> reset_ch_{1};

  // Ends the detector's tasks on the run's stop signal or on destruction.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_run_stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::vector<std::jthread> tasks_;

  // Closes the burst after a quiet cooldown, under mu_. Declared last: destroyed first,
  // waiting for an expiry in flight while everything it uses is still whole.
  base::OneShot silence_timer_;
};

// Builds a detector; see the constructor.
std::unique_ptr<Detector> NewDetector(DetectorConfig cfg, std::unique_ptr<MotionSource> motion,
                                      std::unique_ptr<LockMonitor> lock, DetectorDeps deps = {});

}  // namespace core
