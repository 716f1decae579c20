// Where everything the guard notices leaves the daemon. An event takes one path, the
// same for a detection and for a control client's test_event: its alarm starts first,
// before anything that may wait on a client, a file or the terminal; then the output
// loop shows it, control clients get its broadcast, and last it is written to the event
// log. Incidents, arming changes and motion bursts take the same steps without an alarm.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "control/engine_handler.h"
#include "core/types.h"

namespace actions {
class actionHolder;
}
namespace base {
class TaskGroup;
}
namespace control {
class SocketServer;
}  // namespace control
namespace core {
class Monitor;
}  // namespace core
namespace eventlog {
class EventLog;
}  // namespace eventlog

namespace guard {

// What an output loop shows of what the daemon delivers: log records and a live line on
// a terminal, or the JSON lines of --stdio. Called on the loop's task only. `msg` is the
// item's protocol message, the one control clients receive.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual void Event(const core::Event& e, const std::string& msg) = 0;
  virtual void IncidentOpened(const core::Incident& inc, const std::string& msg) = 0;
  virtual void IncidentClosed(const core::Incident& inc, const std::string& msg) = 0;
  virtual void Status(const core::StatusChange& s, const std::string& msg) = 0;
  virtual void Burst(const core::MotionBurst& b) = 0;
  // Called only when ShowsReadings; otherwise readings are not even waited for.
  virtual void Reading(const core::RawReading& r) = 0;
  virtual bool ShowsReadings() const = 0;
  // Whether control clients are asked to capture when an incident opens.
  virtual bool RequestsCapture() const = 0;
};

// The parts a delivery reaches. All outlive it.
struct EventRouteParts {
  std::stop_token Stop;                      // ends Run; alarms are cut off by it
  core::Monitor* Monitor = nullptr;          // never null
  actions::actionHolder* Actions = nullptr;  // never null
  base::TaskGroup* Tasks = nullptr;          // counts the alarms in flight; never null
  eventlog::EventLog* EventLog = nullptr;    // none: nothing is persisted
  control::SocketServer* Server = nullptr;   // none: broadcasts reach nobody
  // Told of each arming change as it is delivered, before it is shown; empty: nobody.
  std::function<void(const core::StatusChange&)> ArmingChanged;
};

// Thread safety: Deliver of a test event may run on any task while Run runs on another;
// the event log and the server serialise their own writes.
class EventRoute : public control::EventSink {
 public:
  explicit EventRoute(EventRouteParts parts) : p_(parts) {}
  EventRoute(const EventRoute&) = delete;
  EventRoute& operator=(const EventRoute&) = delete;

  // Starts the alarm (a task that fires the actions current when it starts), then, for
  // a detection, shows it through the running loop's presenter, then broadcasts and
  // logs it. Each step goes ahead whatever became of the others; the error is the
  // alarm's, when no task could be started for it.
  base::Status Deliver(const core::Event& e, Origin origin) override;

  // Delivers whatever the monitor and the arming detector publish, shown through `p`,
  // until the stop signal (no error) or an error of the arming detector ("detector:
  // ..."). Items still queued when it returns are not handled.
  base::Status Run(Presenter& p);

 private:
  base::Status deliver(const core::Event& e, Origin origin, Presenter* p);
  // Before anything of the monitor's is broadcast or logged for the console user: a
  // user who has just left neither hears of it nor finds it in their home. May wait for
  // a command under way; never called for a command's own delivery.
  void followConsoleUser();
  void broadcast(const std::string& msg);

  const EventRouteParts p_;
};

}  // namespace guard
