/*
 * Routes events from the detector's sink and the source tasks through an enabled test into emit,
 * which offers each one to the event queue and then hands it to the incident tracker. The tracker
 * answers through publishOpened and publishClosed, which log the incident and offer it to its
 * queue. One internal stop source, triggered by the caller's token or by Stop, ends the whole
 * arrangement.
 */
#include "core/monitor.h"

#include <utility>

#include "base/log.h"
#include "base/task_group.h"

namespace core {
Monitor::Monitor(DetectorConfig detectorCfg, TriggerEnabledFunc triggerEnabled,
                 std::unique_ptr<MotionSource> motion, std::unique_ptr<LockMonitor> lock,
                 IncidentConfig incidentCfg, std::vector<std::unique_ptr<TriggerSource>> sources,
                 DetectorDeps deps)
    : sources_(std::move(sources)), trigger_enabled_(std::move(triggerEnabled)) {
  // Bound before deps is moved into the detector, because the tracker below needs the same clock.
  base::Clock& clock = *deps.Clock;
  det_ = NewDetector(detectorCfg, std::move(motion), std::move(lock), std::move(deps));
  // Straight from the detector into the monitor's queue, with no task in between.
  det_->SetEventSink([this](const Event& ev) {
    if (enabled("motion")) emit(ev);
  });
  incidents_ = newIncidentTracker(
      incidentCfg, [this](Incident inc) { publishOpened(inc); },
      [this](Incident inc) { publishClosed(inc); }, clock);
}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  // Unhooking the caller's token first means its callback can no longer run once the members go
  // away. The request that follows runs on_stop_ on this thread, stopping the tracker before the
  // joins. A second call finds nothing left to do.
  on_run_stop_.reset();
  stop_.request_stop();
  tasks_.clear();  // joins
}

std::unique_ptr<Monitor> NewMonitor(DetectorConfig detectorCfg, TriggerEnabledFunc triggerEnabled,
                                    std::unique_ptr<MotionSource> motion,
                                    std::unique_ptr<LockMonitor> lock, IncidentConfig incidentCfg,
                                    std::vector<std::unique_ptr<TriggerSource>> sources,
                                    DetectorDeps deps) {
  return std::make_unique<Monitor>(detectorCfg, std::move(triggerEnabled), std::move(motion),
                                   std::move(lock), incidentCfg, std::move(sources),
                                   std::move(deps));
}

base::Status Monitor::Start(std::stop_token st) {
  // A repeated call reports success even if the first one failed.
  if (started_.exchange(true)) return {};
  // If the caller's token is already stopped, this callback runs at once and the tasks below start
  // with a stopped token.
  on_run_stop_.emplace(std::move(st), [stop = stop_]() mutable { stop.request_stop(); });
  std::stop_token own = stop_.get_token();

  if (auto started = det_->Start(own); !started) return started;
  on_stop_.emplace(own, [this] { incidents_->Stop(); });
  for (auto& source : sources_) {
    auto task = base::StartThread(source->Name() + " trigger",
                                  [this, src = source.get(), own] { runSource(*src, own); });
    if (!task) return std::unexpected(task.error());
    tasks_.push_back(std::move(*task));
  }
  return {};
}

// Asked again for each event, so a changed setting applies from the next event without restarting
// a source.
bool Monitor::enabled(const std::string& trigger) const {
  return !trigger_enabled_ || trigger_enabled_(trigger);
}

void Monitor::runSource(TriggerSource& source, std::stop_token st) {
  const std::string name = source.Name();
  base::SetThreadName("kv-" + name);
  // The callback borrows `name` from this frame, so a source must not call it after Start has
  // returned.
  base::Status ran = source.Start(st, [this, &name](const Event& ev) {
    if (enabled(name)) emit(ev);
  });
  if (!ran && !st.stop_requested()) {
    base::log::Error("trigger source stopped", {{"source", name}, {"error", ran.error()}});
  }
}

void Monitor::emit(const Event& ev) {
  std::lock_guard lock(emit_mu_);
  if (!events_.TrySend(ev)) {
    base::log::Warn("monitor event channel full, dropping event", {{"type", ev.Type}});
  }
  // Counted towards incidents even when the queue had no room.
  incidents_->Observe(ev);
}

void Monitor::publishOpened(const Incident& inc) {
  base::log::Warn("incident opened", {{"incident_id", inc.ID},
                                      {"triggers", base::log::List(inc.Triggers)},
                                      {"severity", inc.Severity}});
  // The log line above is written even when the queue is full. With four openings unread, a fifth
  // is dropped here, yet its end may still be delivered, since closings have a queue of their own.
  if (!opened_.TrySend(inc)) {
    base::log::Warn("incident channel full, dropping incident_start", {{"incident_id", inc.ID}});
  }
}

void Monitor::publishClosed(const Incident& inc) {
  base::log::Info(
      "incident closed",
      {{"incident_id", inc.ID}, {"reason", inc.CloseReason}, {"duration_ms", inc.DurationMs()}});
  if (!closed_.TrySend(inc)) {
    base::log::Warn("incident channel full, dropping incident_end", {{"incident_id", inc.ID}});
  }
}

std::optional<Incident> Monitor::OpenIncident() { return incidents_->Open(); }

base::Result<Incident> Monitor::AcknowledgeIncident(const std::string& id) {
  return incidents_->Acknowledge(id);
}

}  // namespace core
