// The daemon of `korvalen watch`: every long-lived part of the guard, built in one place
// in the order it starts and torn down in the reverse order.
//
//   the guard's owner          whose home holds the configuration and the event log
//   the owner's home           the home the daemon serves, moved only with all below
//   the stop signal (SIGINT, SIGTERM)
//   the event log              events.jsonl in the configuration directory, if it opens
//   the actions                what an event sets off, replaced on each reload
//   the live configuration     reloaded on SIGHUP and by set_config / apply_profile
//   the monitor                the arming detector, the four trigger sources, incidents
//   the keep-awake guard       holds the machine awake while armed, when configured
//   the SIGHUP listener
//   the delivery               the one path of everything the monitor publishes
//   the command handler and the control socket server
//   the console watch          brings the server in line soon after a login or switch
//
// The daemon owns the rules that tie the parts together: which trigger counts at a given
// moment, what a reload changes and what follows a change of the guard's owner (the
// socket server notices it at every accept, before every command and when the console
// watch says the console changed: the event log moves to the new owner's directory and
// their configuration is loaded; the configuration store answers the home of the owner
// the daemon serves, never a newer one it has not moved to yet). Because it
// builds the monitor before anything can call those rules and stops every task that calls them
// before the monitor goes, no part ever finds another half made or half destroyed.
//
// The namespace is `guard`: the C library already declares a function daemon().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "actions/action.h"
#include "actions/sound_action.h"
#include "base/error.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "config/config.h"
#include "daemon/event_route.h"
#include "daemon/keep_awake.h"
#include "platform/host.h"

namespace control {
class EngineHandler;
class SocketServer;
}  // namespace control
namespace core {
class GuardOwner;
class Monitor;
class SighupListener;
template <class T>
class ReloadableConfig;
}  // namespace core
namespace eventlog {
class EventLog;
}  // namespace eventlog

namespace guard {

// The control socket of a daemon: in the daemon directory for one run as root, in the
// configuration directory of `store` for one run by a user. Error: the configuration
// directory's.
base::Result<std::string> SocketPath(bool root, const config::Store& store = config::Store());

class OwnerHome;

class Daemon {
 public:
  // Prepares the process (SIGPIPE ignored, a late SIGHUP absorbed), makes the daemon
  // directory when root, refuses to start beside a daemon that answers on the same
  // socket, sweeps stale rings and interrupted saves, then builds and starts every part
  // with the owner's configuration and `flags` laid over it. A root daemon never needs
  // $HOME: with nobody logged in it guards for the remembered owner, with the copy of
  // their configuration it kept while their home cannot be read, and with no owner ever
  // with the defaults. Errors: "resolving config dir: ..." (a daemon that is not root and
  // has no home), "a Korvalen daemon is already listening on <path>",
  // "listening for SIGHUP: ...", "starting monitor: ..."; what had started is stopped.
  // A failing event log or socket server only degrades the daemon (WARN).
  // `host` answers every question about the system (root or not, the daemon directory,
  // the triggers' hardware, the screen lock, the accelerometer) and must outlive the
  // daemon.
  static base::Result<std::unique_ptr<Daemon>> Open(
      const config::Overrides& flags, platform::Host& host = platform::Host::Default());
  // The same with `effective` in place of the loaded configuration and the flags.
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
  using EffectiveFunc = std::function<config::Config(const config::Config& loaded)>;
  static base::Result<std::unique_ptr<Daemon>> open(platform::Host& host,
                                                    const EffectiveFunc& effective);
  Daemon(platform::Host& host, std::unique_ptr<core::GuardOwner> owner,
         std::unique_ptr<OwnerHome> home, const config::Config& effective,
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
  // On a change of the guard's owner, while no command runs: the event log moves to the
  // new configuration directory (or closes, when it cannot) and the configuration there
  // is loaded (its defaults when it does not load).
  void onConsoleUserChange(const std::optional<platform::ConsoleUserInfo>& owner);
  // The owner's configuration (see loadOwnerConfig in daemon.cc); `new_owner`: a
  // configuration that does not load gives the defaults, never leaving the previous
  // owner's record live.
  base::Result<config::Config> loadConfig(bool new_owner);
  // The guard's owner at each firing: whose rights read a sound file, whose volume.
  actions::OwnerFunc ownerFunc();
  // After the console may have changed hands: the server follows the owner, and an owner
  // back at the console has their own configuration and event log taken up again.
  void onConsoleChange();

  // The parts in the order they are built; destroyed in the reverse order.
  platform::Host& host_;
  const bool root_;
  std::unique_ptr<core::GuardOwner> owner_;
  std::unique_ptr<OwnerHome> home_;
  const config::Store store_;  // the configuration in home_
  // The live configuration is the kept copy, not the owner's file: their home could not
  // be read (nobody logged in since boot).
  std::atomic<bool> using_copy_{false};
  const config::Config effective_;
  base::StopSignal stop_;
  std::atomic<bool> log_closed_{false};  // the event log has no directory open
  // One move of the event log and the configuration at a time: a new owner's, or the
  // owner's own after their first login.
  std::mutex follow_mu_;
  std::unique_ptr<eventlog::EventLog> event_log_;  // never null; closed while it has no home
  actions::actionHolder actions_;
  std::shared_ptr<core::ReloadableConfig<config::Config>> live_;
  std::unique_ptr<core::Monitor> monitor_;
  std::unique_ptr<KeepAwake> awake_;
  std::unique_ptr<core::SighupListener> sighup_;
  base::TaskGroup alarms_;  // in flight; waited for once no command can add one
  // The handler is handed the delivery before it is built; nothing calls the handler
  // before the server starts, once all is built.
  std::shared_ptr<control::EngineHandler> handler_;
  std::unique_ptr<control::SocketServer> server_;
  EventRoute route_;
  bool serving_ = false;  // the server started
  std::jthread console_watch_;
};

}  // namespace guard
