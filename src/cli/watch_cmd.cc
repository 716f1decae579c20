// korvalen watch: builds every long-lived part of the daemon in order, runs an output
// loop until the stop signal, and shuts down in order.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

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
#include "platform/hardware.h"
#include "platform/login_stream.h"
#include "platform/platform.h"

namespace cli {
namespace {

// Lets the on-load callback reach a monitor that does not exist yet when it is made.
struct monitorRef {
  std::mutex mu;
  core::Monitor* m = nullptr;
};

core::DetectorConfig detectorConfig(const config::Config& c) {
  return core::DetectorConfig{c.Sensitivity, c.CooldownMs, c.OnlyWhenLocked};
}

base::Status runWatch(bool verbose, bool stdio, const config::Config& effective) {
  if (verbose) base::log::SetVerbose(true);
  base::IgnoreSigpipe();  // a vanished client or reader must never end the daemon
  base::StopSignal stop;

  if (platform::IsRoot()) {
    if (auto st = base::MakeDirs(platform::DaemonDir(), 0755); !st) {
      base::log::Warn("could not create daemon directory", {{"error", st.error()}});
    }
  }
  auto dir = config::Dir();
  if (!dir) {
    stop.StopListening();
    return base::Wrapped("resolving config dir", dir.error());
  }
  std::string socket_path =
      platform::IsRoot() ? platform::DaemonDir() + "/korvalen.sock" : *dir + "/korvalen.sock";
  if (core::DaemonListening(socket_path)) {
    stop.StopListening();
    return base::Fail(fmt::format("a Korvalen daemon is already listening on {}", socket_path));
  }
  core::CleanupSHM();
  // Temporary files of a save cut short (a crash, kill -9); checked only once no other
  // daemon is listening, so none of them belongs to a save under way.
  if (auto st = config::RemoveStaleTemporaries(); !st) {
    base::log::Debug("could not remove stale temporary config files", {{"error", st.error()}});
  }

  std::unique_ptr<core::EventLog> event_log;
  if (auto log = core::NewEventLog(*dir, config::FixOwnershipFunc)) {
    event_log = std::move(*log);
  } else {
    base::log::Warn("event log unavailable, events will not be persisted",
                    {{"error", log.error()}});
  }

  actions::actionHolder holder(actions::buildActions(effective));
  monitorRef ref;
  auto live = core::NewReloadableConfig<config::Config>(
      effective, [] { return config::Load(); },
      [&holder, &ref](const config::Config& c) {
        base::log::Info("config reloaded", {{"sensitivity", c.Sensitivity},
                                            {"cooldown_ms", c.CooldownMs},
                                            {"only_when_locked", c.OnlyWhenLocked},
                                            {"profile", c.Profile}});
        holder.set(actions::buildActions(c));
        std::lock_guard lock(ref.mu);
        if (ref.m != nullptr) ref.m->Detector().UpdateConfig(detectorConfig(c));
      });
  auto sighup = core::ListenSIGHUP(live);

  auto handler = std::make_shared<core::EngineHandler>();
  handler->config = live;
  handler->event_log = event_log.get();
  handler->version = KORVALEN_VERSION;
  handler->started_at = base::Clock::Real().Now();
  auto server = core::NewSocketServer(socket_path, handler);

  auto known_devices = [live] {
    auto list = live->Get().Triggers.USB.KnownDevices;
    return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>{};
  };
  std::vector<std::unique_ptr<core::TriggerSource>> sources;
  sources.push_back(std::make_unique<core::PowerTrigger>(platform::PowerSourceType));
  sources.push_back(std::make_unique<core::USBTrigger>(platform::ListUSBDevices, known_devices));
  sources.push_back(std::make_unique<core::LidTrigger>(platform::ClamshellState));
  sources.push_back(std::make_unique<core::LoginAuditTrigger>(platform::SystemLoginStream()));

  core::Monitor* monitor_ptr = nullptr;
  auto trigger_enabled = [live, &monitor_ptr](const std::string& name) {
    config::Config c = live->Get();
    if (name == "motion") return c.Triggers.Motion.Enabled;
    if (name == "power") return c.Triggers.Power.Enabled;
    if (name == "lid") {
      if (!c.Triggers.Lid.Enabled) return false;
      return !c.Triggers.Lid.OnlyWhenLocked ||
             (monitor_ptr != nullptr && monitor_ptr->Detector().Locked());
    }
    if (name == "usb") return c.Triggers.USB.Enabled;
    if (name == "login_audit") return c.Triggers.LoginAudit.Enabled;
    return true;
  };
  core::DetectorDeps deps;
  deps.cleanupSHM = core::CleanupSHM;
  auto monitor = core::NewMonitor(
      detectorConfig(effective), trigger_enabled, std::make_unique<core::SystemMotionSource>(),
      std::make_unique<core::SystemLockMonitor>(platform::IsScreenLocked),
      core::IncidentConfig{effective.Incident.CloseOnTimeout, effective.Incident.TimeoutMs,
                           effective.Incident.CloseOnAck},
      std::move(sources), deps);
  monitor_ptr = monitor.get();
  monitor->Start(stop.token());

  base::TaskGroup tasks;
  {
    std::lock_guard lock(ref.mu);
    ref.m = monitor.get();
  }
  handler->monitor = monitor.get();
  handler->detector = &monitor->Detector();
  handler->tasks = &tasks;
  handler->fire_action = [&holder, token = stop.token()](const core::Event& e) {
    actions::fireAll(token, holder.get(), e);
  };
  bool serving = false;
  if (auto st = server->Start(stop.token()); !st) {
    base::log::Warn("socket server unavailable", {{"error", st.error()}});
  } else {
    serving = true;
    handler->socket_srv = server.get();
  }

  LoopInputs in;
  in.stop = stop.source();
  in.monitor = monitor.get();
  in.actions = &holder;
  in.verbose = verbose;
  in.tasks = &tasks;
  in.event_log = event_log.get();
  in.server = server.get();
  in.effective = effective;
  base::Status result = stdio ? runStdioLoop(in) : runHumanLoop(in);

  // A detector error ends the loop without the stop signal: raise it so every task ends.
  stop.source().request_stop();
  tasks.Wait();
  if (serving) server->Stop();
  if (event_log) (void)event_log->Close();
  monitor.reset();  // joins the monitor's tasks, which end on the stop signal
  {
    std::lock_guard lock(ref.mu);
    ref.m = nullptr;
  }
  stop.StopListening();
  return result;
}

}  // namespace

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
