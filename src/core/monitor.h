// The monitor is the hub of the guard. It owns the arming detector and the incident
// tracker, runs the trigger sources (power, USB, lid, failed logins), lets each event
// through only if its trigger is enabled at that moment, puts every event that passes on
// one outgoing queue, feeds the same event to the incident tracker, and publishes
// incidents as they open and close.
//
// Thread safety: every operation may be called from any task. Events arrive on the task
// that reads the motion (straight from the detector) and on every source task at once;
// the queues and the tracker serialise them. Every offer is non-blocking, so a slow consumer never
// stalls a trigger, the detector or the tracker; under a flood the newest items are dropped with a
// warning. The monitor calls the tracker and the detector with no lock of its own held; a motion
// event comes to it with the detector's lock held, and it never calls the detector then.
#pragma once

#include <atomic>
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
#include "core/arming_detector.h"
#include "core/incident_tracker.h"
#include "core/lock_monitor.h"
#include "core/motion_source.h"
#include "core/trigger_source.h"
#include "core/types.h"

namespace core {

inline constexpr size_t kMonitorEventQueue = 16;
inline constexpr size_t kMonitorIncidentQueue = 4;

class Monitor {
 public:
  // Builds the detector (see NewDetector; neither source may be null) and the tracker, and keeps
  // the sources in the order given, which is the order they start in. An empty triggerEnabled
  // enables every trigger. The clock of `deps` also serves the tracker. Nothing runs until Start.
  Monitor(DetectorConfig detectorCfg, TriggerEnabledFunc triggerEnabled,
          std::unique_ptr<MotionSource> motion, std::unique_ptr<LockMonitor> lock,
          IncidentConfig incidentCfg, std::vector<std::unique_ptr<TriggerSource>> sources,
          DetectorDeps deps = {});
  // Stops every task as the stop signal would and joins them.
  ~Monitor();
  // The same, for an owner that must know no task calls out any more (triggerEnabled,
  // the tracker's callbacks) before it tears down what they reach.
  void Stop();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the detector, the stop task (which stops the tracker's timer on stop) and one
  // task per source, and returns at once; a second call does
  // nothing. A source that returns an error before the stop signal is logged as
  // "trigger source stopped" and stays stopped. Errors: "starting <task> thread: ..."
  // when the system refuses a thread; the tasks already started end with the monitor.
  base::Status Start(std::stop_token st);

  // The owned arming detector.
  core::Detector& Detector() { return *det_; }

  // Every event that passed the enabled test.
  base::Queue<Event>& Events() { return events_; }
  base::Queue<Incident>& IncidentOpened() { return opened_; }
  base::Queue<Incident>& IncidentClosed() { return closed_; }
  // The detector's queues, handed through.
  base::Queue<RawReading>& Readings() { return det_->Readings(); }
  base::Queue<MotionBurst>& MotionBursts() { return det_->MotionBursts(); }
  base::Queue<StatusChange>& Statuses() { return det_->Statuses(); }
  base::Queue<base::Error>& Err() { return det_->Err(); }

  // A copy of the open incident, or nullopt.
  std::optional<Incident> OpenIncident();
  // The tracker's Acknowledge, with its result and errors unchanged.
  base::Result<Incident> AcknowledgeIncident(const std::string& id);

 private:
  bool enabled(const std::string& trigger) const;
  void emit(const Event& ev);
  void publishOpened(const Incident& inc);
  void publishClosed(const Incident& inc);
  void runSource(TriggerSource& source, std::stop_token st);

  std::unique_ptr<core::Detector> det_;
  std::vector<std::unique_ptr<TriggerSource>> sources_;
  const TriggerEnabledFunc trigger_enabled_;
  // One event at a time through emit, so the queue and the tracker see the same order.
  std::mutex emit_mu_;
  base::Queue<Event> events_{kMonitorEventQueue};
  base::Queue<Incident> opened_{kMonitorIncidentQueue};
  base::Queue<Incident> closed_{kMonitorIncidentQueue};
  // Destroyed before the queues its callbacks fill.
  std::unique_ptr<incidentTracker> incidents_;

  std::atomic<bool> started_{false};
  // Ends the monitor's tasks on the run's stop signal or on destruction.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_run_stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;  // stops the tracker's timer
  std::vector<std::jthread> tasks_;                                   // declared last: joined first
};

// Builds a monitor; see the constructor.
std::unique_ptr<Monitor> NewMonitor(DetectorConfig detectorCfg, TriggerEnabledFunc triggerEnabled,
                                    std::unique_ptr<MotionSource> motion,
                                    std::unique_ptr<LockMonitor> lock, IncidentConfig incidentCfg,
                                    std::vector<std::unique_ptr<TriggerSource>> sources,
                                    DetectorDeps deps = {});

}  // namespace core
