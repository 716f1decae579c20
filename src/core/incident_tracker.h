// The incident tracker turns single detections into incidents. One event alone (a
// shake, an unplugged charger) is only an event; when two or more different kinds of
// trigger fire within five seconds of each other an incident opens, which then collects
// every further event until a quiet period passes or the user acknowledges it. At most
// one incident is open at a time.
//
// Thread safety: every operation may be called from any task at any time; one lock
// serialises them. The open and close callbacks run with no lock held, on the task that
// opened or closed the incident (for a quiet-period close, the clock's timer task), and
// receive a snapshot that later changes to the open incident do not alter. They may
// call back into the tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "core/types.h"

namespace core {

// Errors of Acknowledge. A wrong identifier fails with "<id>: not the open incident
// (open: <open id>)", which still Is(kNotOpenIncident).
inline const base::Error kNoOpenIncident = base::Error::Sentinel("no open incident");
inline const base::Error kAckDisabled =
    base::Error::Sentinel("incident acknowledgement is disabled");
inline const base::Error kNotOpenIncident = base::Error::Sentinel("not the open incident");

// How far apart two triggers may fire and still form an incident.
inline constexpr int64_t kIncidentWindowMs = 5000;
// An incident stores at most this many events; later ones still add their trigger.
inline constexpr size_t kMaxIncidentEvents = 200;

// The configuration's incident settings, copied in when the tracker is built; a later
// reload does not reach it.
using IncidentConfig = config::IncidentConfig;

// The quiet period: 60 s when TimeoutMs is 0 or negative, otherwise TimeoutMs.
base::Duration incidentTimeout(const IncidentConfig& cfg);

using IncidentFunc = std::function<void(Incident)>;

// The triggerName of each event, without repeats, in order of first appearance.
std::vector<std::string> distinctTriggers(const std::vector<Event>& events);

// The latest Timestamp minus the earliest (the list need not be sorted); 0 for fewer
// than two events.
base::Duration eventSpread(const std::vector<Event>& events);

// "critical", "high" or "moderate" from the number of distinct triggers and the spread
// of the events: 4+ triggers are critical; 3 are critical within 2 s, else high; 2 are
// high within 2 s, else moderate.
std::string incidentSeverity(size_t triggers, base::Duration spread);

class incidentTracker {
 public:
  // An empty tracker: nothing recent, nothing open, no timer. Either callback may be
  // empty. Time and the quiet-period timer come from `clock`.
  incidentTracker(IncidentConfig cfg, IncidentFunc onOpen, IncidentFunc onClose,
                  base::Clock& clock = base::Clock::Real());
  // Waits for a quiet-period close that is already running; must therefore not be
  // called from inside onClose.
  ~incidentTracker();
  incidentTracker(const incidentTracker&) = delete;
  incidentTracker& operator=(const incidentTracker&) = delete;

  // Feeds one event. While an incident is open the event joins it and restarts the
  // quiet period. Otherwise it joins the events of the last five seconds, and if those
  // now hold two different triggers they become a new incident, published by onOpen.
  void Observe(const Event& ev);

  // Closes the open incident as "acknowledged", publishes it by onClose and returns it.
  // An empty id acknowledges whatever is open. Fails, changing nothing, with
  // kAckDisabled, kNoOpenIncident, or a wrapped kNotOpenIncident, checked in that order.
  base::Result<Incident> Acknowledge(const std::string& id);

  // A copy of the open incident, or nullopt.
  std::optional<Incident> Open();

  // Stops the quiet-period timer, at shutdown. The open incident stays open, nothing is
  // published, and later events no longer start the timer again.
  void Stop();

 private:
  // The quiet-period expiry, with mu_ held; it releases mu_ to publish.
  void closeOnTimeout(std::unique_lock<std::mutex>& held);
  Incident closeLocked(const std::string& reason);
  void appendLocked(const Event& ev);

  const IncidentConfig cfg_;
  const IncidentFunc on_open_;
  const IncidentFunc on_close_;
  base::Clock& clock_;

  std::mutex mu_;
  std::vector<Event> recent_;  // the last five seconds, while nothing is open
  std::optional<Incident> open_;
  // The quiet period, under mu_: an expiry that lost a race with a restart, an
  // acknowledgement or Stop closes nothing. Declared last: destroyed first, waiting for
  // an expiry in flight while what it uses is still whole.
  base::OneShot timer_;
};

// Builds an empty tracker; see the constructor.
std::unique_ptr<incidentTracker> newIncidentTracker(IncidentConfig cfg, IncidentFunc onOpen,
                                                    IncidentFunc onClose,
                                                    base::Clock& clock = base::Clock::Real());

}  // namespace core
