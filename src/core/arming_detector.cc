/*
 * Turns raw motion callbacks into bursts, gated by an arming flag, while one thread keeps the
 * motion source alive. That thread first starts the lock monitor if the settings ask for it, then
 * stays in the supervising loop until stop or give-up. Events come back through callbacks: they
 * first end any resource pause, then open, extend or replace a burst under the mutex. A burst
 * closes through the silence timer or through a later event, and each close asks the source for a
 * fresh start over the reset queue. Methods ending in Locked expect the mutex to be held already.
 */
#include "core/arming_detector.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/task_group.h"

namespace core {
namespace {

using std::chrono::milliseconds;

constexpr base::Duration kFirstRetryDelay = std::chrono::seconds(2);

}  // namespace

// The initial armed value is the arming rule applied to enabled = true and locked = false. The
// timer's callback receives the held lock, so it may call closeBurstLocked directly.
Detector::Detector(DetectorConfig cfg, std::unique_ptr<MotionSource> motion,
                   std::unique_ptr<LockMonitor> lock, DetectorDeps deps)
    : clock_(*deps.Clock),
      cleanup_shm_(std::move(deps.CleanupSHM)),
      cfg_(cfg),
      motion_(std::move(motion)),
      lock_(std::move(lock)),
      armed_(!cfg.OnlyWhenLocked),
      silence_timer_(clock_, mu_, [this](std::unique_lock<std::mutex>&) { closeBurstLocked(); }) {}

Detector::~Detector() {
  // Destroying this callback waits for one in progress, so the caller's token can no longer reach
  // in. The stop request below then runs stopSilenceTimer on this thread, before the join.
  on_run_stop_.reset();
  stop_.request_stop();
  tasks_.clear();  // joins
  // The lock monitor's task calls onLock/onUnlock; it must end while the detector is
  // whole.
  lock_.reset();
}

std::unique_ptr<Detector> NewDetector(DetectorConfig cfg, std::unique_ptr<MotionSource> motion,
                                      std::unique_ptr<LockMonitor> lock, DetectorDeps deps) {
  return std::make_unique<Detector>(cfg, std::move(motion), std::move(lock), std::move(deps));
}

// --- arming ---

bool Detector::recomputeArmedLocked() {
  // With OnlyWhenLocked set and the switch enabled, locking the screen turns false into true and
  // reports a change; locking it while disabled leaves false and reports none.
  bool armed = enabled_ && (!cfg_.OnlyWhenLocked || locked_);
  bool changed = armed != armed_;
  armed_ = armed;
  return changed;
}

void Detector::setSwitch(const std::function<bool()>& change) {
  bool enabled, armed;
  {
    std::lock_guard lock(mu_);
    if (!change()) return;
    enabled = enabled_;
    armed = armed_;
  }
  statuses_.TrySend(StatusChange{clock_.Now(), enabled, armed});
}

void Detector::Arm() {
  setSwitch([this] {
    enabled_ = true;
    return recomputeArmedLocked();
  });
}

void Detector::Disarm() {
  setSwitch([this] {
    enabled_ = false;
    return recomputeArmedLocked();
  });
}

void Detector::SetLocked(bool locked) {
  setSwitch([this, locked] {
    locked_ = locked;
    return recomputeArmedLocked();
  });
}

void Detector::onLock() { SetLocked(true); }
void Detector::onUnlock() { SetLocked(false); }

void Detector::UpdateConfig(DetectorConfig cfg) {
  {
    std::lock_guard lock(mu_);
    bool relock = cfg.OnlyWhenLocked != cfg_.OnlyWhenLocked;
    // A burst already open keeps its pending timer; the new cooldown counts from the next event
    // on.
    cfg_ = cfg;
    // A change of arming from here is deliberately not published.
    if (relock) recomputeArmedLocked();
  }
  base::log::Info("detector config updated", {{"sensitivity", cfg.Sensitivity},
                                              {"cooldown_ms", cfg.CooldownMs},
                                              {"only_when_locked", cfg.OnlyWhenLocked}});
}

bool Detector::Armed() {
  std::lock_guard lock(mu_);
  return armed_;
}

bool Detector::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

bool Detector::Locked() {
  std::lock_guard lock(mu_);
  return locked_;
}

bool Detector::MotionAvailable() {
  std::lock_guard lock(mu_);
  return motion_available_;
}

ArmingState Detector::State() {
  std::lock_guard lock(mu_);
  return ArmingState{enabled_, locked_, armed_, motion_available_};
}

double Detector::sensitivity() {
  std::lock_guard lock(mu_);
  return cfg_.Sensitivity;
}

// --- bursts ---

base::Duration Detector::cooldownLocked() const { return base::CappedMillis(cfg_.CooldownMs); }

void Detector::armSilenceTimerLocked(base::Duration cooldown) {
  // After the stop, a burst still open can be closed only by a later event, not by time.
  if (stopped_) return;
  silence_timer_.Reset(cooldown);
}

// The cooldown window runs from the burst's first event, not its latest. With 500 ms and events at
// 0, 200 and 400, the first is forwarded and the others only counted; silence then closes the
// burst at 900. An event at 600 instead closes it there and opens a new one, even though there was
// no quiet gap.
void Detector::onMotionEvent(const Event& ev) {
  std::lock_guard lock(mu_);
  // Disarming does not close an open burst; the timer still does.
  if (!armed_) return;

  TimePoint now = clock_.Now();
  base::Duration cooldown = cooldownLocked();
  if (in_burst_ && now - burst_start_ < cooldown) {
    ++event_count_;
    // Amplitude and severity move together, so both describe the same event; on a tie the earlier
    // one stays.
    if (ev.Amplitude > peak_amplitude_) {
      peak_amplitude_ = ev.Amplitude;
      peak_severity_ = ev.Severity;
    }
    armSilenceTimerLocked(cooldown);
    return;
  }
  if (in_burst_) {
    silence_timer_.Stop();
    closeBurstLocked();
  }

  in_burst_ = true;
  burst_start_ = ev.Timestamp;
  peak_amplitude_ = ev.Amplitude;
  peak_severity_ = ev.Severity;
  event_count_ = 1;
  if (event_sink_) {
    event_sink_(ev);
  } else if (!events_.TrySend(ev)) {
    base::log::Warn("event channel full, dropping event",
                    {{"amplitude", ev.Amplitude}, {"severity", ev.Severity}});
  }
  armSilenceTimerLocked(cooldown);
}

// Readings pass whether armed or not, and need no detector lock.
void Detector::onReading(const RawReading& r) { readings_.TrySend(r); }

void Detector::closeBurstLocked() {
  if (!in_burst_) return;
  TimePoint now = clock_.Now();
  // The duration includes the trailing silence: events at 0, 200 and 400 with a 500 ms cooldown
  // give 900 ms.
  MotionBurst burst{
      .Start = burst_start_,
      .End = now,
      .PeakAmplitude = peak_amplitude_,
      .PeakSeverity = peak_severity_,
      .EventCount = event_count_,
      .DurationMs = std::chrono::duration_cast<milliseconds>(now - burst_start_).count(),
  };
  in_burst_ = false;
  base::log::Info("motion burst closed", {{"duration_ms", burst.DurationMs},
                                          {"peak_amplitude", burst.PeakAmplitude},
                                          {"peak_severity", burst.PeakSeverity},
                                          {"event_count", burst.EventCount}});
  bursts_.TrySend(std::move(burst));
  // A pending request already asks for the same fresh start.
  reset_ch_.TrySend(ResetRequest{});
}

// --- tasks ---

base::Status Detector::Start(std::stop_token st) {
  {
    std::lock_guard lock(mu_);
    if (started_) return {};
    started_ = true;
  }
  // The lambda's copy of stop_ shares its state, so stopping the copy stops the detector's own
  // token.
  on_run_stop_.emplace(std::move(st), [stop = stop_]() mutable { stop.request_stop(); });
  std::stop_token own = stop_.get_token();
  // If the stop was already requested, this runs stopSilenceTimer right here, which locks mu_; the
  // lock above must be released by now.
  on_stop_.emplace(own, [this] { stopSilenceTimer(); });
  auto task = base::StartThread("detector", [this, own] { run(own); });
  if (!task) return std::unexpected(task.error());
  tasks_.push_back(std::move(*task));
  return {};
}

void Detector::stopSilenceTimer() {
  std::lock_guard lock(mu_);
  // Set under the same lock as the timer's stop, so no event can slip between them and arm it
  // again.
  stopped_ = true;
  silence_timer_.Stop();
}

void Detector::run(std::stop_token st) {
  base::SetThreadName("kv-detector");
  bool onlyWhenLocked;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the monitor is started without the mutex, which its callbacks take.
    onlyWhenLocked = cfg_.OnlyWhenLocked;
  }
  if (onlyWhenLocked) {
    base::Status started = lock_->Start(st, [this] { onLock(); }, [this] { onUnlock(); });
    if (!started) {
      // The queue is empty and written only here, so this cannot drop.
      errc_.TrySend(started.error());
      return;
    }
  }
  superviseMotion(st);
}

void Detector::superviseMotion(std::stop_token st) {
  AccelConfig accel;
  accel.Sensitivity = sensitivity();
  accel.SensitivityFn = [this] { return sensitivity(); };
  auto onEvent = [this](const Event& ev) {
    // Takes and releases mu_ by itself before onMotionEvent locks it again; the mutex is not
    // recursive.
    motionSeen();
    onMotionEvent(ev);
  };
  auto onReading = [this](const RawReading& r) {
    motionSeen();
    this->onReading(r);
  };

  base::Duration delay = kFirstRetryDelay;
  int attempt = 0;
  base::Error lastErr;
  for (;;) {
    base::Status ran = motion_->Start(st, accel, onEvent, onReading, &reset_ch_);
    // An error that arrives once a stop is requested counts as shutdown, not as a failed try.
    if (ran || st.stop_requested()) return;
    lastErr = ran.error();
    // The count never goes back to zero, even after a long healthy run: five failures use up the
    // quick tries, 62 s of waiting in all, and the sixth leaves this branch for good.
    if (attempt < kMotionStartAttempts) ++attempt;  // the quick tries, then it stays
    if (attempt < kMotionStartAttempts) {
      base::log::Warn("sensor stopped, will restart",
                      {{"error", lastErr}, {"retry_in", delay}, {"attempt", attempt}});
      if (cleanup_shm_) cleanup_shm_();
      if (!clock_.Sleep(delay, st)) return;
      base::log::Info("restarting sensor", {{"attempt", attempt}});
      delay *= 2;
      continue;
    }
    // Space, memory and descriptors are what any local user can use up, and give back:
    // such a failure must not switch motion off for the rest of the run.
    if (!lastErr.OutOfResources()) break;
    {
      std::lock_guard lock(mu_);
      motion_available_ = false;
      // The exchange yields the old value, so one pause warns once however many retries it takes;
      // motionSeen clears the flag, and a later pause warns again.
      if (!short_of_resources_.exchange(true)) {
        base::log::Warn(
            "accelerometer short of resources, motion detection paused, other triggers still "
            "active",
            {{"error", lastErr}, {"retry_in", kMotionResourceRetryDelay}});
      }
    }
    if (cleanup_shm_) cleanup_shm_();
    if (!clock_.Sleep(kMotionResourceRetryDelay, st)) return;
  }

  {
    std::lock_guard lock(mu_);
    // With the flag cleared as well, motionSeen returns early and cannot mark motion available
    // again.
    motion_available_ = false;
    short_of_resources_ = false;
  }
  base::log::Warn(
      "accelerometer unavailable after retries, motion detection disabled, other triggers "
      "still active",
      {{"error", lastErr}, {"retries", attempt}});
}

void Detector::motionSeen() {
  // A stale value here only postpones the resumption to a later reading; the exchange under the
  // lock decides, so a single caller announces it.
  if (!short_of_resources_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (!short_of_resources_.exchange(false)) return;
  motion_available_ = true;
  base::log::Info("accelerometer back, motion detection resumed");
}

}  // namespace core
