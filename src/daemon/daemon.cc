#include "daemon/daemon.h"

#include <sys/stat.h>

#include <csignal>
#include <mutex>
#include <vector>

#include "actions/dispatch.h"
#include "base/dirs.h"
#include "base/log.h"
#include "control/engine_handler.h"
#include "control/socket_server.h"
#include "core/arming_detector.h"
#include "core/console_user.h"
#include "core/guard_owner.h"
#include "core/lock_monitor.h"
#include "core/monitor.h"
#include "core/reloadable_config.h"
#include "core/trigger_table.h"
#include "eventlog/event_log.h"
#include "platform/host.h"
#include "sensor/accelerometer.h"
#include "sensor/sensor_ring.h"
#include "version.h"

namespace guard {

// The home the daemon serves: the guard owner's (for a daemon that is not root, its own
// $HOME unless that is root's). It moves only in onConsoleUserChange, together with
// everything that follows the owner, so a command never saves into a home the daemon
// has not moved to.
class OwnerHome {
 public:
  OwnerHome(platform::Host& host, bool root) : host_(host), root_(root) {}
  OwnerHome(const OwnerHome&) = delete;
  OwnerHome& operator=(const OwnerHome&) = delete;

  // Serves `owner` from now on; false when it is the one served already.
  bool Set(const std::optional<platform::ConsoleUserInfo>& owner) {
    std::optional<uint32_t> uid;
    if (owner) uid = owner->uid;
    auto owners = [&]() -> base::Result<std::string> {
      if (!owner) return base::Wrapped("resolving home directory", core::kNoOwner);
      return host_.UserHome(owner->name);
    };
    // A root daemon never looks at $HOME: at boot it has none.
    base::Result<std::string> home =
        root_ ? owners() : config::ResolveHome(host_.RootHome(), owners);
    std::lock_guard lock(mu_);
    if (known_ && uid == uid_) return false;
    known_ = true;
    uid_ = uid;
    home_ = std::move(home);
    return true;
  }

  base::Result<std::string> Get() const {
    std::lock_guard lock(mu_);
    return home_;
  }

 private:
  platform::Host& host_;
  const bool root_;
  mutable std::mutex mu_;
  bool known_ = false;
  std::optional<uint32_t> uid_;
  base::Result<std::string> home_ = base::Fail(core::kNoOwner);
};

namespace {

// How often the console is looked at where the host cannot tell of a change itself.
constexpr base::Duration kConsolePoll = std::chrono::seconds(1);

// The owner's configuration as a root daemon reads it: the file in the owner's home
// while the home can be read (the owner is at the console, or the configuration
// directory is there); while it cannot (nobody logged in since boot, a home encrypted
// until login), the copy kept from the last load, when there is one. Every load from
// the home is kept as the copy. `copy` tells which one was read.
// Whether a root daemon can read the owner's home: the owner is at the console, or their
// configuration directory is there. Before the owner's first login after a boot a home
// may be encrypted, and nothing is read from it or made in it then.
bool homeReadable(bool root, core::GuardOwner& owner, const config::Store& store) {
  if (!root || owner.Present()) return true;
  auto dir = store.Dir();
  struct stat st;
  return dir && ::stat(dir->c_str(), &st) == 0;
}

// The owner's configuration as a root daemon reads it: the file in the owner's home
// while the home can be read; while it cannot, the copy kept from the last load, when
// there is one. Every load from the home is kept as the copy. `copy` tells which one was
// read.
base::Result<config::Config> loadOwnerConfig(bool root, core::GuardOwner& owner,
                                             const config::Store& store, bool* copy) {
  *copy = false;
  if (!homeReadable(root, owner, store)) {
    if (auto kept = owner.KeptConfig()) {
      *copy = true;
      return *kept;
    }
  }
  auto loaded = store.Load();
  if (loaded && root) owner.KeepConfig(*loaded);
  return loaded;
}

core::DetectorConfig detectorConfig(const config::Config& c) {
  return core::DetectorConfig{c.Sensitivity, c.CooldownMs, c.OnlyWhenLocked};
}

// Hands the log's directory to the owner of the moment, when root.
eventlog::FixOwnershipFunc ownerChown(bool root, core::GuardOwner& owner) {
  if (!root) return {};
  return [&owner](const std::string& dir) -> base::Status {
    auto user = owner.Current();
    if (!user) return base::Fail(core::kNoOwner);
    return core::ChownToUser(dir, *user);
  };
}

// The event log in the configuration directory, or a closed one (WARN, once) when there
// is none, it does not open, or the home cannot be read yet (`ready`); `closed` tells
// which.
std::unique_ptr<eventlog::EventLog> openEventLog(const config::Store& store, bool ready,
                                                 eventlog::FixOwnershipFunc fix,
                                                 std::atomic<bool>* closed) {
  auto dir = ready ? store.Dir() : base::Fail("the owner's home cannot be read before their login");
  base::Result<std::unique_ptr<eventlog::EventLog>> log =
      dir ? eventlog::NewEventLog(*dir, fix) : std::unexpected(dir.error());
  *closed = !log;
  if (log) return std::move(*log);
  base::log::Warn("event log unavailable, events will not be persisted", {{"error", log.error()}});
  return eventlog::NewClosedEventLog(std::move(fix));
}

// The sources in the order they start: power, USB, lid, failed logins. The known USB
// devices follow the live configuration on every poll.
std::vector<std::unique_ptr<core::TriggerSource>> triggerSources(
    platform::Host& host, const std::shared_ptr<core::ReloadableConfig<config::Config>>& live) {
  std::vector<std::unique_ptr<core::TriggerSource>> sources;
  for (const core::TriggerInfo& t : core::Triggers()) {
    if (t.MakeSource != nullptr) sources.push_back(t.MakeSource(host, live));
  }
  return sources;
}

}  // namespace

base::Result<std::string> SocketPath(bool root, const config::Store& store) {
  if (root) return platform::Host::Default().DaemonDir() + "/korvalen.sock";
  auto dir = store.Dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/korvalen.sock";
}

base::Result<std::unique_ptr<Daemon>> Daemon::Open(const config::Overrides& flags,
                                                   platform::Host& host) {
  return open(host,
              [&flags](const config::Config& loaded) { return config::MergeFlags(loaded, flags); });
}

base::Result<std::unique_ptr<Daemon>> Daemon::Open(const config::Config& effective,
                                                   platform::Host& host) {
  return open(host, [&effective](const config::Config&) { return effective; });
}

base::Result<std::unique_ptr<Daemon>> Daemon::open(platform::Host& host,
                                                   const EffectiveFunc& effective) {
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
  // Only root's daemon directory is a place nobody else can change.
  auto owner = std::make_unique<core::GuardOwner>(host, root ? host.DaemonDir() : "");
  auto home = std::make_unique<OwnerHome>(host, root);
  (void)home->Set(owner->Decide());
  config::Store store([h = home.get()] { return h->Get(); });
  if (!root) {
    if (auto dir = store.Dir(); !dir) return base::Wrapped("resolving config dir", dir.error());
  }
  auto socket_path = root ? base::Result<std::string>(host.DaemonDir() + "/korvalen.sock")
                          : SocketPath(false, store);
  if (!socket_path) return base::Wrapped("resolving config dir", socket_path.error());
  if (control::DaemonListening(*socket_path)) {
    return base::Fail(fmt::format("a Korvalen daemon is already listening on {}", *socket_path));
  }
  sensor::CleanupSHM(host);
  // Temporary files of a save cut short (a crash, kill -9); checked only once no other
  // daemon is listening, so none of them belongs to a save under way.
  if (auto st = store.RemoveStaleTemporaries(); !st) {
    base::log::Debug("could not remove stale temporary config files", {{"error", st.error()}});
  }
  bool copy = false;
  auto loaded = loadOwnerConfig(root, *owner, store, &copy);
  if (!loaded && loaded.error().Is(core::kNoOwner)) {
    base::log::Info("nobody has logged in at the console yet, guarding with the defaults");
  } else if (!loaded) {
    base::log::Warn("loading config, using defaults", {{"error", loaded.error()}});
  }
  if (copy) base::log::Info("owner's home not readable yet, guarding with the kept config");

  std::unique_ptr<Daemon> d(new Daemon(host, std::move(owner), std::move(home),
                                       effective(loaded.value_or(config::DefaultConfig())),
                                       *socket_path));
  d->using_copy_ = copy;
  if (auto st = d->start(); !st) return std::unexpected(st.error());
  return d;
}

Daemon::Daemon(platform::Host& host, std::unique_ptr<core::GuardOwner> owner,
               std::unique_ptr<OwnerHome> home, const config::Config& effective,
               const std::string& socket_path)
    : host_(host),
      root_(host.IsRoot()),
      owner_(std::move(owner)),
      home_(std::move(home)),
      store_([h = home_.get()] { return h->Get(); },
             config::Store::FixOwnershipFunc(ownerChown(root_, *owner_)), root_),
      effective_(effective),
      event_log_(openEventLog(store_, homeReadable(root_, *owner_, store_),
                              ownerChown(root_, *owner_), &log_closed_)),
      actions_(actions::buildActions(effective, host_, ownerFunc())),
      live_(core::NewReloadableConfig<config::Config>(
          effective, [this] { return loadConfig(false); },
          [this](const config::Config& c) { onReload(c); })),
      monitor_(core::NewMonitor(
          detectorConfig(effective),
          [this](const std::string& source) { return triggerEnabled(source); },
          std::make_unique<sensor::SystemMotionSource>(sensor::AccelDeps{.Host = &host_}),
          std::make_unique<core::SystemLockMonitor>(
              core::LockQuery([o = owner_.get()] { return o->LockState(); })),
          effective.Incident, triggerSources(host_, live_),
          core::DetectorDeps{.CleanupSHM = [this] { sensor::CleanupSHM(host_); }})),
      // A root daemon's marker goes to the daemon directory, which only root may
      // change; a user's to its configuration directory (without root no setting is
      // changed anyway).
      awake_(std::make_unique<KeepAwake>(
          host_, host_.IsRoot() ? host_.DaemonDir() : store_.Dir().value_or(""),
          effective.KeepAwake, [this] { return monitor_->Detector().Armed(); })),
      handler_(std::make_shared<control::EngineHandler>(control::EngineHandlerDeps{
          .Monitor = monitor_.get(),
          .Detector = &monitor_->Detector(),
          .Config = live_,
          .Store = &store_,
          .EventLog = event_log_.get(),
          .Sink = &route_,
          .Version = KORVALEN_VERSION,
          .KeepingAwake = [this] { return awake_->Holding(); },
      })),
      server_(control::NewSocketServer(
          socket_path, handler_,
          control::SocketServerOptions{
              .ConsoleUser = [o = owner_.get()]() -> base::Result<platform::ConsoleUserInfo> {
                auto user = o->Decide();
                if (!user) return base::Fail(core::kNoOwner);
                return *user;
              },
              .OnConsoleUserChange =
                  [this](const std::optional<platform::ConsoleUserInfo>& user) {
                    onConsoleUserChange(user);
                  },
          })),
      route_(EventRouteParts{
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
  // A new owner is followed within a moment of the login, not at the next command or
  // the server's own slow check.
  auto watch = base::StartThread("console watch", [this](std::stop_token own) {
    base::SetThreadName("kv-console");
    std::stop_source either;
    std::stop_callback onRun(stop_.token(), [&] { either.request_stop(); });
    std::stop_callback onOwn(own, [&] { either.request_stop(); });
    const std::stop_token st = either.get_token();
    if (host_.WatchConsole(st, [this] { onConsoleChange(); })) return;
    base::Clock& clock = base::Clock::Real();
    while (clock.Sleep(kConsolePoll, st)) onConsoleChange();
  });
  if (!watch) return base::Wrapped("starting console watch", watch.error());
  console_watch_ = std::move(*watch);
  return {};
}

Daemon::~Daemon() {
  stop_.source().request_stop();
  // It calls the server.
  if (console_watch_.joinable()) {
    console_watch_.request_stop();
    console_watch_.join();
  }
  if (serving_) server_->Stop();
  alarms_.Wait();
  sighup_.reset();
  // Its task asks the detector; it lets the machine sleep again before the monitor goes.
  awake_.reset();
  // Joins every task that asks triggerEnabled, which reaches the monitor itself.
  monitor_->Stop();
}

base::Status Daemon::Run(Presenter& p) {
  base::Status result = route_.Run(p);
  // A detector error ends the loop without the stop signal: raise it so every task ends.
  stop_.source().request_stop();
  return result;
}

void Daemon::Stop() { stop_.source().request_stop(); }

const config::Config& Daemon::Effective() const { return effective_; }

bool Daemon::HasActions() const { return !actions_.get().empty(); }

bool Daemon::KeepingAwake() const { return awake_->Holding(); }

bool Daemon::triggerEnabled(const std::string& source) {
  const core::TriggerInfo* t = core::FindTrigger(source);
  if (t == nullptr) return true;
  config::Config c = live_->Get();
  if (!t->SwitchedOn(c)) return false;
  // Only then the detector: motion comes here with the detector's lock held, and its
  // trigger never waits for the lock screen.
  return t->OnlyWhenLocked == nullptr || !t->OnlyWhenLocked(c) || monitor_->Detector().Locked();
}

void Daemon::onReload(const config::Config& c) {
  base::log::Info("config reloaded", {{"sensitivity", c.Sensitivity},
                                      {"cooldown_ms", c.CooldownMs},
                                      {"only_when_locked", c.OnlyWhenLocked},
                                      {"profile", c.Profile}});
  actions_.set(actions::buildActions(c, host_, ownerFunc()));
  monitor_->Detector().UpdateConfig(detectorConfig(c));
  // After the detector's: a change of only_when_locked may have changed arming without
  // a status change.
  awake_->SetSettings(c.KeepAwake);
}

actions::OwnerFunc Daemon::ownerFunc() {
  return [o = owner_.get()] { return o->Decide(); };
}

base::Result<config::Config> Daemon::loadConfig(bool new_owner) {
  bool copy = false;
  auto loaded = loadOwnerConfig(root_, *owner_, store_, &copy);
  using_copy_ = loaded && copy;
  if (loaded || !new_owner) return loaded;
  base::log::Warn("config of the new console user unusable, using defaults",
                  {{"error", loaded.error()}});
  return config::DefaultConfig();
}

void Daemon::onConsoleChange() {
  if (serving_) server_->FollowConsoleUser();
  if (!(using_copy_ || log_closed_) || !owner_->Present()) return;
  std::lock_guard lock(follow_mu_);
  // The owner has logged in: their home can be read now.
  if (log_closed_) {
    if (auto dir = store_.Dir(); dir && event_log_->Reopen(*dir)) {
      log_closed_ = false;
      base::log::Info("event log opened", {{"dir", *dir}});
    }
  }
  if (using_copy_) {
    if (auto loaded = live_->Reload(); !loaded) {
      base::log::Warn("config reload failed", {{"error", loaded.error()}});
    }
  }
}

void Daemon::onConsoleUserChange(const std::optional<platform::ConsoleUserInfo>& owner) {
  std::lock_guard lock(follow_mu_);
  if (!home_->Set(owner)) return;
  base::log::Info("console user changed", {{"user", owner ? owner->name : std::string()}});
  // With no directory to move to, nothing more is written to, or read from, the
  // previous one.
  auto dir = store_.Dir();
  if (!dir) (void)event_log_->Close();
  base::Status moved = dir ? event_log_->Reopen(*dir) : base::Status(std::unexpected(dir.error()));
  log_closed_ = !moved;
  if (!moved) {
    base::log::Warn("event log unavailable, events will not be persisted",
                    {{"error", moved.error()}});
  }
  // Nobody logged in has settings to follow: the guard stays as it was set. (The owner
  // never goes back to nobody; this guards a host that says otherwise.)
  if (!owner) return;
  auto loaded = live_->Reload([this] { return loadConfig(true); });
  if (!loaded) base::log::Warn("config reload failed", {{"error", loaded.error()}});
}

}  // namespace guard
