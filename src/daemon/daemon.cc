#include "daemon/daemon.h"

#include <csignal>
#include <set>
#include <vector>

#include "actions/dispatch.h"
#include "base/dirs.h"
#include "base/log.h"
#include "core/accelerometer.h"
#include "core/arming_detector.h"
#include "core/engine_handler.h"
#include "core/event_log.h"
#include "core/lock_monitor.h"
#include "core/monitor.h"
#include "core/reloadable_config.h"
#include "core/sensor_ring.h"
#include "core/socket_server.h"
#include "core/trigger_lid.h"
#include "core/trigger_login_audit.h"
#include "core/trigger_power.h"
#include "core/trigger_usb.h"
#include "platform/host.h"
#include "version.h"

namespace guard {
namespace {

core::DetectorConfig detectorConfig(const config::Config& c) {
  return core::DetectorConfig{c.Sensitivity, c.CooldownMs, c.OnlyWhenLocked};
}

std::unique_ptr<core::EventLog> openEventLog(const std::string& dir) {
  auto log = core::NewEventLog(dir, config::FixOwnershipFunc);
  if (log) return std::move(*log);
  base::log::Warn("event log unavailable, events will not be persisted", {{"error", log.error()}});
  return nullptr;
}

// The sources in the order they start: power, USB, lid, failed logins. The known USB
// devices follow the live configuration on every poll.
std::vector<std::unique_ptr<core::TriggerSource>> triggerSources(
    platform::Host& host, const std::shared_ptr<core::ReloadableConfig<config::Config>>& live) {
  auto known_devices = [live] {
    auto list = live->Get().Triggers.USB.KnownDevices;
    return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>{};
  };
  std::vector<std::unique_ptr<core::TriggerSource>> sources;
  sources.push_back(std::make_unique<core::PowerTrigger>(host));
  sources.push_back(std::make_unique<core::USBTrigger>(host, known_devices));
  sources.push_back(std::make_unique<core::LidTrigger>(host));
  sources.push_back(std::make_unique<core::LoginAuditTrigger>(host));
  return sources;
}

}  // namespace

base::Result<std::string> SocketPath(bool root) {
  if (root) return platform::Host::Default().DaemonDir() + "/korvalen.sock";
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/korvalen.sock";
}

base::Result<std::unique_ptr<Daemon>> Daemon::Open(const config::Config& effective,
                                                   platform::Host& host) {
  base::IgnoreSigpipe();  // a vanished client or reader must never end the daemon
  // Once the reload listener is gone SIGHUP would get its default action back, and a
  // reload racing a stop (systemctl reload during systemctl stop) would end the daemon
  // by that signal instead of cleanly. This listener absorbs it until the process ends.
  static base::SignalListener* const absorbHangUps = new base::SignalListener({SIGHUP}, [](int) {});
  (void)absorbHangUps;

  const bool root = host.IsRoot();
  if (root) {
    if (auto st = base::MakeDirs(host.DaemonDir(), 0755); !st) {
      base::log::Warn("could not create daemon directory", {{"error", st.error()}});
    }
  }
  auto dir = config::Dir();
  if (!dir) return base::Wrapped("resolving config dir", dir.error());
  auto socket_path = SocketPath(root);
  if (!socket_path) return base::Wrapped("resolving config dir", socket_path.error());
  if (core::DaemonListening(*socket_path)) {
    return base::Fail(fmt::format("a Korvalen daemon is already listening on {}", *socket_path));
  }
  core::CleanupSHM(host);
  // Temporary files of a save cut short (a crash, kill -9); checked only once no other
  // daemon is listening, so none of them belongs to a save under way.
  if (auto st = config::RemoveStaleTemporaries(); !st) {
    base::log::Debug("could not remove stale temporary config files", {{"error", st.error()}});
  }

  std::unique_ptr<Daemon> d(new Daemon(host, effective, *dir, *socket_path));
  if (auto st = d->start(); !st) return std::unexpected(st.error());
  return d;
}

Daemon::Daemon(platform::Host& host, const config::Config& effective, const std::string& dir,
               const std::string& socket_path)
    : host_(host),
      effective_(effective),
      event_log_(openEventLog(dir)),
      actions_(actions::buildActions(effective)),
      live_(core::NewReloadableConfig<config::Config>(
          effective, [] { return config::Load(); },
          [this](const config::Config& c) { onReload(c); })),
      monitor_(core::NewMonitor(
          detectorConfig(effective),
          [this](const std::string& source) { return triggerEnabled(source); },
          std::make_unique<core::SystemMotionSource>(core::AccelDeps{.Host = &host_}),
          std::make_unique<core::SystemLockMonitor>(host_), effective.Incident,
          triggerSources(host_, live_),
          core::DetectorDeps{.CleanupSHM = [this] { core::CleanupSHM(host_); }})),
      // A root daemon's marker goes to the daemon directory, which only root may
      // change; a user's to its configuration directory (without root no setting is
      // changed anyway).
      awake_(std::make_unique<KeepAwake>(host_, host_.IsRoot() ? host_.DaemonDir() : dir,
                                         effective.KeepAwake,
                                         [this] { return monitor_->Detector().Armed(); })),
      handler_(std::make_shared<core::EngineHandler>(core::EngineHandlerDeps{
          .Monitor = monitor_.get(),
          .Detector = &monitor_->Detector(),
          .Config = live_,
          .EventLog = event_log_.get(),
          .Sink = &delivery_,
          .Version = KORVALEN_VERSION,
          .KeepingAwake = [this] { return awake_->Holding(); },
      })),
      server_(core::NewSocketServer(socket_path, handler_)),
      delivery_(DeliveryParts{
          .Stop = stop_.token(),
          .Monitor = monitor_.get(),
          .Actions = &actions_,
          .Tasks = &alarms_,
          .EventLog = event_log_.get(),
          .Server = server_.get(),
          .ArmingChanged = [this](const core::StatusChange&) { awake_->Recheck(); }}) {}

base::Status Daemon::start() {
  // Without a thread for one of its parts the daemon would guard only in part: it does
  // not start, and the destructor stops what did.
  auto sighup = core::ListenSIGHUP(live_);
  if (!sighup) return base::Wrapped("listening for SIGHUP", sighup.error());
  sighup_ = std::move(*sighup);
  if (auto st = monitor_->Start(stop_.token()); !st) {
    return base::Wrapped("starting monitor", st.error());
  }
  if (auto st = awake_->Start(stop_.token()); !st) return st;
  if (auto st = server_->Start(stop_.token()); !st) {
    base::log::Warn("socket server unavailable", {{"error", st.error()}});
  } else {
    serving_ = true;
  }
  return {};
}

Daemon::~Daemon() {
  stop_.source().request_stop();
  if (serving_) server_->Stop();
  alarms_.Wait();
  sighup_.reset();
  // Its task asks the detector; it lets the machine sleep again before the monitor goes.
  awake_.reset();
  // Joins every task that asks triggerEnabled, which reaches the monitor itself.
  monitor_->Stop();
}

base::Status Daemon::Run(Presenter& p) {
  base::Status result = delivery_.Run(p);
  // A detector error ends the loop without the stop signal: raise it so every task ends.
  stop_.source().request_stop();
  return result;
}

void Daemon::Stop() { stop_.source().request_stop(); }

const config::Config& Daemon::Effective() const { return effective_; }

bool Daemon::HasActions() const { return !actions_.get().empty(); }

bool Daemon::KeepingAwake() const { return awake_->Holding(); }

bool Daemon::triggerEnabled(const std::string& source) {
  config::Config c = live_->Get();
  if (source == "motion") return c.Triggers.Motion.Enabled;
  if (source == "power") return c.Triggers.Power.Enabled;
  if (source == "lid") {
    return c.Triggers.Lid.Enabled &&
           (!c.Triggers.Lid.OnlyWhenLocked || monitor_->Detector().Locked());
  }
  if (source == "usb") return c.Triggers.USB.Enabled;
  if (source == "login_audit") return c.Triggers.LoginAudit.Enabled;
  return true;
}

void Daemon::onReload(const config::Config& c) {
  base::log::Info("config reloaded", {{"sensitivity", c.Sensitivity},
                                      {"cooldown_ms", c.CooldownMs},
                                      {"only_when_locked", c.OnlyWhenLocked},
                                      {"profile", c.Profile}});
  actions_.set(actions::buildActions(c));
  monitor_->Detector().UpdateConfig(detectorConfig(c));
  // After the detector's: a change of only_when_locked may have changed arming without
  // a status change.
  awake_->SetSettings(c.KeepAwake);
}

}  // namespace guard
