// The daemon of `korvalen watch`: every long-lived part of the guard, built in one place
// in the order it starts and torn down in the reverse order.
//
//   the stop signal (SIGINT, SIGTERM)
//   the event log              events.jsonl in the configuration directory, if it opens
//   the actions                what an event sets off, replaced on each reload
//   the live configuration     reloaded on SIGHUP and by set_config / apply_profile
//   the monitor                the arming detector, the four trigger sources, incidents
//   the keep-awake guard       holds the machine awake while armed, when configured
//   the SIGHUP listener
//   the delivery               the one path of everything the monitor publishes
//   the command handler and the control socket server
//
// The daemon owns the rules that tie the parts together: which trigger counts at a given
// moment and what a reload changes. Because it builds the monitor before anything can
// call those rules and stops every task that calls them before the monitor goes, no part
// ever finds another half made or half destroyed.
//
// The namespace is `guard`: the C library already declares a function daemon().
#pragma once

#include <memory>
#include <string>

#include "actions/action.h"
#include "base/error.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "config/config.h"
#include "daemon/delivery.h"
#include "daemon/keep_awake.h"
#include "platform/host.h"

namespace core {
class EngineHandler;
class EventLog;
class Monitor;
class SighupListener;
class SocketServer;
template <class T>
class ReloadableConfig;
}  // namespace core

namespace guard {

// The control socket of a daemon: in the daemon directory for one run as root, in the
// configuration directory for one run by a user. Error: the configuration directory's.
base::Result<std::string> SocketPath(bool root);

class Daemon {
 public:
  // Prepares the process (SIGPIPE ignored, a late SIGHUP absorbed), makes the daemon
  // directory when root, refuses to start beside a daemon that answers on the same
  // socket, sweeps stale rings and interrupted saves, then builds and starts every part
  // with `effective` (the loaded configuration with the flags laid over it). Errors:
  // "resolving config dir: ...", "a Korvalen daemon is already listening on <path>",
  // "listening for SIGHUP: ...", "starting monitor: ..."; what had started is stopped.
  // A failing event log or socket server only degrades the daemon (WARN).
  // `host` answers every question about the system (root or not, the daemon directory,
  // the triggers' hardware, the screen lock, the accelerometer) and must outlive the
  // daemon.
  static base::Result<std::unique_ptr<Daemon>> Open(
      const config::Config& effective, platform::Host& host = platform::Host::Default());

  // Stops in order: the control socket (no command comes any more), the alarms still
  // playing (cut off by the stop signal), the reload listener, the monitor's tasks, the
  // event log, and last the stop signal's handlers.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Delivers until SIGINT or SIGTERM (no error) or an error of the arming detector
  // ("detector: ..."), then raises the stop signal so every task ends. Once only.
  base::Status Run(Presenter& p);

  // Raises the stop signal, as SIGTERM would.
  void Stop();

  // The configuration the daemon started with.
  const config::Config& Effective() const;
  // Whether any action is configured at the moment.
  bool HasActions() const;
  // Whether the keep-awake guard holds the machine awake at the moment.
  bool KeepingAwake() const;

 private:
  Daemon(platform::Host& host, const config::Config& effective, const std::string& dir,
         const std::string& socket_path);
  // Starts what runs on tasks of its own; see Open for the errors.
  base::Status start();

  // Whether events of a source count at this moment, by the live configuration: the
  // source's switch, and for the lid, when it is to count only while locked, the screen
  // lock the arming detector knows of. Called on the monitor's tasks.
  bool triggerEnabled(const std::string& source);
  // After each successful reload, on the reloading task: new actions for later events,
  // new settings for the arming detector.
  void onReload(const config::Config& c);

  // The parts in the order they are built; destroyed in the reverse order.
  platform::Host& host_;
  const config::Config effective_;
  base::StopSignal stop_;
  std::unique_ptr<core::EventLog> event_log_;  // null when it could not be opened
  actions::actionHolder actions_;
  std::shared_ptr<core::ReloadableConfig<config::Config>> live_;
  std::unique_ptr<core::Monitor> monitor_;
  std::unique_ptr<KeepAwake> awake_;
  std::unique_ptr<core::SighupListener> sighup_;
  base::TaskGroup alarms_;  // in flight; waited for once no command can add one
  // The handler is handed the delivery before it is built; nothing calls the handler
  // before the server starts, once all is built.
  std::shared_ptr<core::EngineHandler> handler_;
  std::unique_ptr<core::SocketServer> server_;
  Delivery delivery_;
  bool serving_ = false;  // the server started
};

}  // namespace guard
