#include "daemon/daemon.h"

#include <csignal>
#include <mutex>
#include <set>
#include <vector>

#include "actions/dispatch.h"
#include "base/dirs.h"
#include "base/log.h"
#include "core/accelerometer.h"
#include "core/arming_detector.h"
#include "core/console_user.h"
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

// The console user the daemon serves and their home, which config::Dir() answers while
// this exists (the hook it replaces is put back after). It changes only together with
// everything that follows that user, so a command never saves into a home the daemon
// has not moved to.
class consoleHome {
 public:
  // The user whose settings and log the daemon follows: a login screen at the console
  // counts as nobody.
  static std::optional<platform::ConsoleUserInfo> LoggedIn(
      const std::optional<platform::ConsoleUserInfo>& user) {
    if (user && user->greeter) return std::nullopt;
    return user;
  }

  // Installs the hook: only while no other task can ask config::Dir().
  explicit consoleHome(platform::Host& host) : host_(host), previous_(config::HomeDirFunc) {
    (void)set(LoggedIn(host.ConsoleUser()));
    config::HomeDirFunc = [this] { return home(); };
  }
  ~consoleHome() { config::HomeDirFunc = std::move(previous_); }
  consoleHome(const consoleHome&) = delete;
  consoleHome& operator=(const consoleHome&) = delete;

  // Serves `user` from now on; false when it is the user served already.
  bool set(const std::optional<platform::ConsoleUserInfo>& user) {
    std::optional<uint32_t> uid;
    if (user) uid = user->uid;
    base::Result<std::string> home =
        user ? host_.UserHome(user->name) : base::Fail(core::kNoConsoleUser);
    std::lock_guard lock(mu_);
    if (known_ && uid == uid_) return false;
    known_ = true;
    uid_ = uid;
    home_ = std::move(home);
    return true;
  }

  base::Result<std::string> home() const {
    std::lock_guard lock(mu_);
    return home_;
  }

 private:
  platform::Host& host_;
  const std::function<base::Result<std::string>()> previous_;
  mutable std::mutex mu_;
  bool known_ = false;
  std::optional<uint32_t> uid_;
  base::Result<std::string> home_ = base::Fail(core::kNoConsoleUser);
};

namespace {

// Set on the task that reloads for a new console user: a configuration that does not
// load then gives the defaults, never leaving the previous user's record live.
thread_local bool t_newConsoleUser = false;

base::Result<config::Config> loadConfig() {
  auto loaded = config::Load();
  if (loaded || !t_newConsoleUser) return loaded;
  base::log::Warn("config of the new console user unusable, using defaults",
                  {{"error", loaded.error()}});
  return config::DefaultConfig();
}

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
  auto console = std::make_unique<consoleHome>(host);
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

  std::unique_ptr<Daemon> d(new Daemon(host, std::move(console), effective, *dir, *socket_path));
  if (auto st = d->start(); !st) return std::unexpected(st.error());
  return d;
}

Daemon::Daemon(platform::Host& host, std::unique_ptr<consoleHome> console,
               const config::Config& effective, const std::string& dir,
               const std::string& socket_path)
    : host_(host),
      console_(std::move(console)),
      effective_(effective),
      event_log_(openEventLog(dir)),
      actions_(actions::buildActions(effective)),
      live_(core::NewReloadableConfig<config::Config>(
          effective, [] { return loadConfig(); },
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
      server_(core::NewSocketServer(
          socket_path, handler_,
          core::SocketServerOptions{
              .ConsoleUser = [&host]() -> base::Result<platform::ConsoleUserInfo> {
                auto user = host.ConsoleUser();
                if (!user) return base::Fail(core::kNoConsoleUser);
                return *user;
              },
              .OnConsoleUserChange =
                  [this](const std::optional<platform::ConsoleUserInfo>& user) {
                    onConsoleUserChange(user);
                  },
          })),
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

void Daemon::onConsoleUserChange(const std::optional<platform::ConsoleUserInfo>& at_console) {
  const std::optional<platform::ConsoleUserInfo> user = consoleHome::LoggedIn(at_console);
  if (!console_->set(user)) return;
  base::log::Info("console user changed", {{"user", user ? user->name : std::string()}});
  if (event_log_ != nullptr) {
    // With no directory to move to, nothing more is written to the previous one.
    auto dir = config::Dir();
    if (!dir) (void)event_log_->Close();
    base::Status moved =
        dir ? event_log_->Reopen(*dir) : base::Status(std::unexpected(dir.error()));
    if (!moved) {
      base::log::Warn("event log unavailable, events will not be persisted",
                      {{"error", moved.error()}});
    }
  }
  // Nobody logged in has settings to follow: the guard stays as it was set. Otherwise
  // anyone at a locked machine could "switch user" to the login screen and have the
  // defaults, without sound or keep-awake, take over.
  if (!user) return;
  t_newConsoleUser = true;
  auto loaded = live_->Reload();
  t_newConsoleUser = false;
  if (!loaded) base::log::Warn("config reload failed", {{"error", loaded.error()}});
}

}  // namespace guard
