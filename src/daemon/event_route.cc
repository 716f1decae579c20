/*
 * Moves what the monitor publishes out to the presenter, the control clients and the event log.
 * One loop takes items from the monitor's queues and handles each to the end before waiting again,
 * so a slow step delays the items behind it. Test events enter from outside that loop and share
 * only the event path with it. The event log and the server may be null and are checked at each
 * use, while the monitor, the actions and the task group are used unchecked.
 */
#include "daemon/event_route.h"

#include <optional>

#include "actions/action.h"
#include "actions/dispatch.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "control/messages.h"
#include "control/socket_server.h"
#include "core/monitor.h"
#include "eventlog/event_log.h"

namespace guard {

base::Status EventRoute::Deliver(const core::Event& e, Origin origin) {
  // The null presenter keeps a test event off the output loop's presenter, which may be called on
  // that loop's task only.
  return deliver(e, origin, nullptr);
}

// The task gets its own copy of the event and the stop token because it can outlive this call. It
// looks up the actions inside the task, so a reload that lands before it runs already counts. A
// failed start is kept in `alarm` and returned only after the remaining steps.
base::Status EventRoute::deliver(const core::Event& e, Origin origin, Presenter* p) {
  // The alarm first: it is started before anything that could wait.
  base::Status alarm = p_.Tasks->Go(
      [acts = p_.Actions, token = p_.Stop, e] { actions::fireAll(token, acts->get(), e); });
  // A test event comes from a command, which has already followed the console user
  // (and would wait for itself here).
  if (origin == Origin::kMonitor) followConsoleUser();
  if (origin == Origin::kTest) {
    broadcast(control::buildBroadcastEvent(e));
  } else {
    std::string msg = control::buildEventMsg(e);
    if (p != nullptr) p->Event(e, msg);
    broadcast(msg);
  }
  if (p_.EventLog != nullptr) p_.EventLog->LogEvent(e);
  return alarm;
}

void EventRoute::followConsoleUser() {
  if (p_.Server != nullptr) p_.Server->FollowConsoleUser();
}

void EventRoute::broadcast(const std::string& msg) {
  if (p_.Server != nullptr) p_.Server->BroadcastEncoded(msg);
}

base::Status EventRoute::Run(Presenter& p) {
  core::Monitor& m = *p_.Monitor;
  // Without a presenter that shows readings the loop does not wake for them; the
  // readings queue, once full, drops them as it drops any overflow.
  base::Queue<core::RawReading> unused(1);
  // Nothing ever pushes to `unused`, so its case in the select below never becomes ready.
  base::Queue<core::RawReading>& readings = p.ShowsReadings() ? m.Readings() : unused;
  std::optional<base::Error> failure;
  auto follow = [this] { followConsoleUser(); };
  // A detector error sets `failure`, which ends the loop at this check; a stop leaves it empty, so
  // Run returns no error.
  while (!failure) {
    bool handled = base::Select(
        p_.Stop, base::On(m.Err(), [&](base::Error e) { failure = e; }),
        base::On(m.Events(),
                 [&](core::Event e) {
                   // An alarm that cannot start is logged and the loop goes on, since the event
                   // itself was still shown, broadcast and logged.
                   if (auto st = deliver(e, Origin::kMonitor, &p); !st) {
                     base::log::Error("alarm actions not started",
                                      {{"event", core::triggerName(e)}, {"error", st.error()}});
                   }
                 }),
        base::On(m.IncidentClosed(),
                 [&](core::Incident inc) {
                   follow();
                   std::string msg = control::buildIncidentEndMsg(inc);
                   p.IncidentClosed(inc, msg);
                   broadcast(msg);
                   if (p_.EventLog != nullptr) p_.EventLog->LogIncidentEnd(inc);
                 }),
        base::On(m.IncidentOpened(),
                 [&](core::Incident inc) {
                   follow();
                   std::string msg = control::buildIncidentStartMsg(inc);
                   p.IncidentOpened(inc, msg);
                   broadcast(msg);
                   // Sent after the incident's start message, so clients know of the incident
                   // before they are asked to capture.
                   if (p.RequestsCapture()) broadcast(control::buildCaptureRequestMsg());
                   if (p_.EventLog != nullptr) p_.EventLog->LogIncidentStart(inc);
                 }),
        base::On(m.Statuses(),
                 [&](core::StatusChange s) {
                   follow();  // a status tells whether the guard is armed: the owner's only
                   // Calling an empty std::function would throw, hence the check.
                   if (p_.ArmingChanged) p_.ArmingChanged(s);
                   std::string msg = control::buildStatusMsg(s.Timestamp, s.Enabled, s.Armed);
                   p.Status(s, msg);
                   broadcast(msg);
                 }),
        base::On(m.MotionBursts(),
                 [&](core::MotionBurst b) {
                   // Bursts are not broadcast, but they are logged, so the owner must still be
                   // followed first.
                   follow();
                   p.Burst(b);
                   if (p_.EventLog != nullptr) p_.EventLog->LogMotionBurst(b);
                 }),
        base::On(readings, [&](core::RawReading r) { p.Reading(r); }));
    if (!handled) break;
  }
  if (failure) return base::Wrapped("detector", *failure);
  return {};
}

}  // namespace guard
