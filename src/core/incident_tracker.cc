/*
 * Groups events into incidents: Observe gathers recent events until two distinct triggers fall
 * within the window, then moves them into open_, where appendLocked adds later ones. An incident
 * ends through Acknowledge or the timer's closeOnTimeout, both of which go through closeLocked.
 * State changes happen under mu_, while the callbacks run after it is released and receive their
 * own copy.
 */
#include "core/incident_tracker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace core {
namespace {

using std::chrono::milliseconds;

constexpr auto kWindow = milliseconds(kIncidentWindowMs);
constexpr auto kDefaultTimeout = std::chrono::seconds(60);

}  // namespace

base::Duration incidentTimeout(const IncidentConfig& cfg) {
  if (cfg.TimeoutMs <= 0) return kDefaultTimeout;
  return base::CappedMillis(cfg.TimeoutMs);
}

std::vector<std::string> distinctTriggers(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const Event& e : events) {
    std::string name = triggerName(e);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

base::Duration eventSpread(const std::vector<Event>& events) {
  if (events.size() < 2) return base::Duration::zero();
  auto [lo, hi] =
      std::minmax_element(events.begin(), events.end(),
                          [](const Event& a, const Event& b) { return a.Timestamp < b.Timestamp; });
  return hi->Timestamp - lo->Timestamp;
}

std::string incidentSeverity(size_t triggers, base::Duration spread) {
  bool tight = spread <= std::chrono::seconds(2);
  if (triggers >= 4) return "critical";
  if (triggers == 3) return tight ? "critical" : "high";
  return tight ? "high" : "moderate";
}

incidentTracker::incidentTracker(IncidentConfig cfg, IncidentFunc onOpen, IncidentFunc onClose,
                                 base::Clock& clock)
    : cfg_(cfg),
      on_open_(std::move(onOpen)),
      on_close_(std::move(onClose)),
      clock_(clock),
      timer_(clock, mu_, [this](std::unique_lock<std::mutex>& held) { closeOnTimeout(held); }) {}

incidentTracker::~incidentTracker() = default;

std::unique_ptr<incidentTracker> newIncidentTracker(IncidentConfig cfg, IncidentFunc onOpen,
                                                    IncidentFunc onClose, base::Clock& clock) {
  return std::make_unique<incidentTracker>(cfg, std::move(onOpen), std::move(onClose), clock);
}

void incidentTracker::Observe(const Event& ev) {
  Incident opened;
  {
    std::lock_guard lock(mu_);
    if (open_) {
      appendLocked(ev);
      // Stop leaves the timer unarmed, and the Armed check keeps a later event from reviving it;
      // the open incident then goes on collecting events without timing out.
      if (cfg_.CloseOnTimeout && timer_.Armed()) timer_.Reset(incidentTimeout(cfg_));
      return;
    }

    TimePoint now = clock_.Now();
    TimePoint cutoff = now - kWindow;
    // An event exactly as old as the window is dropped: with now at 10 s the cutoff is 5 s, so one
    // stamped 5.000 s goes and one stamped 5.001 s stays.
    std::erase_if(recent_, [&](const Event& e) { return !(e.Timestamp > cutoff); });
    // Everything in recent_ is of one trigger (two would have opened an incident), so
    // dropping the oldest of a flood loses no trigger and keeps the window, and the
    // incident it may become, within the event cap.
    if (recent_.size() >= kMaxIncidentEvents) {
      // Leaves 199 events, so the push below brings the list to the cap of 200 and not past it.
      recent_.erase(recent_.begin(), recent_.end() - (kMaxIncidentEvents - 1));
    }
    recent_.push_back(ev);

    std::vector<std::string> names = distinctTriggers(recent_);
    if (names.size() < 2) return;

    Incident inc;
    inc.ID = fmt::format(
        "inc-{}",
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    // The start is the moment the second trigger arrived, not the time of the earliest event in
    // the list.
    inc.Start = now;
    inc.Severity = incidentSeverity(names.size(), eventSpread(recent_));
    inc.Triggers = std::move(names);
    inc.Events = std::move(recent_);
    inc.WindowMs = kIncidentWindowMs;
    // A moved-from vector has an unspecified content, so it is cleared before it is used again.
    recent_.clear();
    open_ = std::move(inc);
    if (cfg_.CloseOnTimeout) timer_.Reset(incidentTimeout(cfg_));
    // Copied while mu_ is held, because another task may append to or close the incident once the
    // lock is gone.
    opened = *open_;
  }
  if (on_open_) on_open_(std::move(opened));
}

// Needs open_ set and mu_ held. Severity is worked out again only when a new trigger joins; a
// repeat leaves it alone however late it comes. Once the list is full, a new trigger still raises
// the count, but its event is missing from the spread.
void incidentTracker::appendLocked(const Event& ev) {
  if (open_->Events.size() < kMaxIncidentEvents) open_->Events.push_back(ev);
  std::string name = triggerName(ev);
  auto& triggers = open_->Triggers;
  if (std::find(triggers.begin(), triggers.end(), name) != triggers.end()) return;
  triggers.push_back(std::move(name));
  open_->Severity = incidentSeverity(triggers.size(), eventSpread(open_->Events));
}

// Requires an open incident, which both callers check first, since open_ is dereferenced at once.
// Stopping the timer keeps the old quiet period from running on into the next incident.
Incident incidentTracker::closeLocked(const std::string& reason) {
  Incident closed = std::move(*open_);
  open_.reset();
  closed.End = clock_.Now();
  closed.CloseReason = reason;
  timer_.Stop();
  recent_.clear();
  return closed;
}

void incidentTracker::closeOnTimeout(std::unique_lock<std::mutex>& held) {
  if (!open_) return;
  Incident closed = closeLocked("timeout");
  // Released before publishing so that the callback can call back into the tracker without
  // deadlocking on mu_.
  held.unlock();
  if (on_close_) on_close_(closed);
}

base::Result<Incident> incidentTracker::Acknowledge(const std::string& id) {
  Incident closed;
  {
    std::lock_guard lock(mu_);
    if (!cfg_.CloseOnAck) return base::Fail(kAckDisabled);
    if (!open_) return base::Fail(kNoOpenIncident);
    // An empty id skips the comparison and closes whatever is open; the error for a wrong one
    // names the open incident so the caller can retry with it.
    if (!id.empty() && id != open_->ID) {
      return base::Fail(base::Error::WrapText(
          fmt::format("{}: {} (open: {})", id, kNotOpenIncident.text(), open_->ID),
          kNotOpenIncident));
    }
    closed = closeLocked("acknowledged");
  }
  if (on_close_) on_close_(closed);
  return closed;
}

std::optional<Incident> incidentTracker::Open() {
  std::lock_guard lock(mu_);
  return open_;
}

void incidentTracker::Stop() {
  std::lock_guard lock(mu_);
  timer_.Stop();
}

}  // namespace core
