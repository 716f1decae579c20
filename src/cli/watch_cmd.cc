// korvalen watch: builds every long-lived part of the daemon in order, runs an output
// loop until the stop signal, and shuts down in order.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "actions/action_holder.h"
#include "actions/dispatch.h"
#include "base/dirs.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "cli/commands.h"
#include "cli/output_loops.h"
#include "config/config.h"
#include "core/accelerometer.h"
#include "core/cmd_socket.h"
#include "core/console_user.h"
#include "core/engine_handler.h"
#include "core/event_log.h"
#include "core/lock_monitor.h"
#include "core/monitor.h"
#include "core/reloadable_config.h"
#include "core/shm_cleanup.h"
#include "core/trigger_lid.h"
#include "core/trigger_login_audit.h"
#include "core/trigger_power.h"
#include "core/trigger_usb.h"
#include "platform/accelerometer_reader.h"
#include "platform/hardware.h"
#include "platform/login_stream.h"
#include "platform/platform.h"
#include "version.h"

namespace cli {
namespace {

// A reference to an object that is made after, and destroyed before, some of those who
// call it. A call finds the object whole or finds none: Bind(nullptr) waits for a call
// that is running.
template <class T>
class lateRef {
 public:
  void Bind(T* p) {
    std::lock_guard lock(mu_);
    p_ = p;
  }
  // fn(object) when one is bound; otherwise `none`.
  template <class R, class F>
  R With(R none, F&& fn) {
    std::lock_guard lock(mu_);
    return p_ != nullptr ? fn(*p_) : none;
  }

 private:
  std::mutex mu_;
  T* p_ = nullptr;
};

// Binds a lateRef for its own lifetime.
template <class T>
class binding {
 public:
  binding(lateRef<T>& ref, T* p) : ref_(ref) { ref_.Bind(p); }
  ~binding() { ref_.Bind(nullptr); }
  binding(const binding&) = delete;
  binding& operator=(const binding&) = delete;

 private:
  lateRef<T>& ref_;
};

core::DetectorConfig detectorConfig(const config::Config& c) {
  return core::DetectorConfig{c.Sensitivity, c.CooldownMs, c.OnlyWhenLocked};
}

std::vector<std::unique_ptr<core::TriggerSource>> triggerSources(
    const std::shared_ptr<core::ReloadableConfig<config::Config>>& live) {
  auto known_devices = [live] {
    auto list = live->Get().Triggers.USB.KnownDevices;
    return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>{};
  };
  std::vector<std::unique_ptr<core::TriggerSource>> sources;
  sources.push_back(std::make_unique<core::PowerTrigger>(platform::PowerSourceType));
  sources.push_back(std::make_unique<core::USBTrigger>(platform::ListUSBDevices, known_devices));
  sources.push_back(std::make_unique<core::LidTrigger>(platform::ClamshellState));
  sources.push_back(std::make_unique<core::LoginAuditTrigger>(platform::SystemLoginStream()));
  return sources;
}

// One run of the daemon. The members are its parts in the order they start, so that
// destruction stops them in the reverse order: the socket server, the in-flight
// actions, the monitor (once nothing can reach it any more), the reload listener, the
// event log and last the stop signal.
class watchRun {
 public:
  watchRun(const std::string& dir, const std::string& socket_path, const config::Config& effective)
      : effective_(effective),
        event_log_(openEventLog(dir)),
        holder_(actions::buildActions(effective)),
        live_(core::NewReloadableConfig<config::Config>(
            effective, [] { return config::Load(); },
            [this](const config::Config& c) { onReload(c); })),
        handler_(std::make_shared<core::EngineHandler>()),
        monitor_(core::NewMonitor(
            detectorConfig(effective),
            [this](const std::string& name) { return triggerEnabled(name); },
            std::make_unique<core::SystemMotionSource>(core::AccelDeps{
                .IsRoot = platform::IsRoot, .NewReader = platform::NewAccelerometerReader}),
            std::make_unique<core::SystemLockMonitor>(platform::IsScreenLocked),
            core::IncidentConfig{effective.Incident.CloseOnTimeout, effective.Incident.TimeoutMs,
                                 effective.Incident.CloseOnAck},
            triggerSources(live_), core::DetectorDeps{.CleanupSHM = core::CleanupSHM})),
        monitor_binding_(monitor_ref_, monitor_.get()),
        server_(core::NewSocketServer(socket_path, handler_)) {
    handler_->config = live_;
    handler_->event_log = event_log_.get();
    handler_->version = KORVALEN_VERSION;
    handler_->started_at = base::Clock::Real().Now();
  }

  base::Status Run(bool verbose, bool stdio) {
    // Without a thread for one of its parts the daemon would guard only in part: it ends
    // here, and the destructors stop what did start.
    auto sighup = core::ListenSIGHUP(live_);
    if (!sighup) return base::Wrapped("listening for SIGHUP", sighup.error());
    sighup_ = std::move(*sighup);
    if (auto st = monitor_->Start(stop_.token()); !st) {
      return base::Wrapped("starting monitor", st.error());
    }
    handler_->monitor = monitor_.get();
    handler_->detector = &monitor_->Detector();
    handler_->tasks = &tasks_;
    handler_->fire_action = [this, token = stop_.token()](const core::Event& e) {
      actions::fireAll(token, holder_.get(), e);
    };
    if (auto st = server_->Start(stop_.token()); !st) {
      base::log::Warn("socket server unavailable", {{"error", st.error()}});
    } else {
      handler_->socket_srv = server_.get();
    }

    LoopInputs in;
    in.stop = stop_.source();
    in.monitor = monitor_.get();
    in.actions = &holder_;
    in.verbose = verbose;
    in.tasks = &tasks_;
    in.event_log = event_log_.get();
    in.server = server_.get();
    in.effective = effective_;
    base::Status result = stdio ? runStdioLoop(in) : runHumanLoop(in);
    // A detector error ends the loop without the stop signal: raise it so every task ends.
    stop_.source().request_stop();
    return result;
  }

 private:
  static std::unique_ptr<core::EventLog> openEventLog(const std::string& dir) {
    auto log = core::NewEventLog(dir, config::FixOwnershipFunc);
    if (log) return std::move(*log);
    base::log::Warn("event log unavailable, events will not be persisted",
                    {{"error", log.error()}});
    return nullptr;
  }

  // On the reload task: a reload during shutdown finds no monitor rather than one half
  // torn down.
  void onReload(const config::Config& c) {
    base::log::Info("config reloaded", {{"sensitivity", c.Sensitivity},
                                        {"cooldown_ms", c.CooldownMs},
                                        {"only_when_locked", c.OnlyWhenLocked},
                                        {"profile", c.Profile}});
    holder_.set(actions::buildActions(c));
    monitor_ref_.With(false, [&](core::Monitor& m) {
      m.Detector().UpdateConfig(detectorConfig(c));
      return true;
    });
  }

  bool triggerEnabled(const std::string& name) {
    config::Config c = live_->Get();
    if (name == "motion") return c.Triggers.Motion.Enabled;
    if (name == "power") return c.Triggers.Power.Enabled;
    if (name == "lid") {
      if (!c.Triggers.Lid.Enabled) return false;
      return !c.Triggers.Lid.OnlyWhenLocked ||
             monitor_ref_.With(false, [](core::Monitor& m) { return m.Detector().Locked(); });
    }
    if (name == "usb") return c.Triggers.USB.Enabled;
    if (name == "login_audit") return c.Triggers.LoginAudit.Enabled;
    return true;
  }

  const config::Config effective_;
  base::StopSignal stop_;
  std::unique_ptr<core::EventLog> event_log_;
  actions::actionHolder holder_;
  // The one late-bound reference to the monitor, for the reload and the trigger filter,
  // which exist before it.
  lateRef<core::Monitor> monitor_ref_;
  std::shared_ptr<core::ReloadableConfig<config::Config>> live_;
  std::unique_ptr<core::SighupListener> sighup_;
  std::shared_ptr<core::EngineHandler> handler_;
  std::unique_ptr<core::Monitor> monitor_;  // joins its tasks, which end on the stop signal
  binding<core::Monitor> monitor_binding_;  // unbound before the monitor goes
  base::TaskGroup tasks_;                   // in-flight actions, waited for once no command comes
  std::unique_ptr<core::SocketServer> server_;
};

base::Status runWatch(bool verbose, bool stdio, const config::Config& effective) {
  if (verbose) base::log::SetVerbose(true);
  base::IgnoreSigpipe();  // a vanished client or reader must never end the daemon
  // Once the reload listener is gone SIGHUP would get its default action back, and a
  // reload racing a stop (systemctl reload during systemctl stop) would end the daemon
  // by that signal instead of cleanly. This listener absorbs it until the process ends.
  static base::SignalListener* const absorbHangUps = new base::SignalListener({SIGHUP}, [](int) {});
  (void)absorbHangUps;

  if (platform::IsRoot()) {
    if (auto st = base::MakeDirs(platform::DaemonDir(), 0755); !st) {
      base::log::Warn("could not create daemon directory", {{"error", st.error()}});
    }
  }
  auto dir = config::Dir();
  if (!dir) return base::Wrapped("resolving config dir", dir.error());
  auto socket_path = SocketPath(platform::IsRoot());
  if (!socket_path) return base::Wrapped("resolving config dir", socket_path.error());
  if (core::DaemonListening(*socket_path)) {
    return base::Fail(fmt::format("a Korvalen daemon is already listening on {}", *socket_path));
  }
  core::CleanupSHM();
  // Temporary files of a save cut short (a crash, kill -9); checked only once no other
  // daemon is listening, so none of them belongs to a save under way.
  if (auto st = config::RemoveStaleTemporaries(); !st) {
    base::log::Debug("could not remove stale temporary config files", {{"error", st.error()}});
  }

  return watchRun(*dir, *socket_path, effective).Run(verbose, stdio);
}

}  // namespace

base::Result<std::string> SocketPath(bool root) {
  if (root) return platform::DaemonDir() + "/korvalen.sock";
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/korvalen.sock";
}

base::Status RunWatch(const WatchOptions& opts) {
  if (!platform::IsRoot()) {
    base::log::Warn(
        "running without root, accelerometer access may fail; other triggers will work normally");
  }
  config::Config cfg = config::DefaultConfig();
  if (auto loaded = config::Load()) {
    cfg = *loaded;
  } else {
    base::log::Warn("loading config, using defaults", {{"error", loaded.error()}});
  }
  return runWatch(opts.verbose, opts.stdio, config::MergeFlags(cfg, opts.overrides));
}

}  // namespace cli
