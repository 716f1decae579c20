// korvalen watch: the configuration with the flags laid over it, the daemon, and how
// what it delivers is shown.
#include <optional>

#include "base/log.h"
#include "cli/commands.h"
#include "cli/presenters.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "platform/host.h"

namespace cli {
namespace {

base::Status runTerminal(guard::Daemon& d, bool verbose) {
  TerminalPresenter p(verbose);
  if (!d.HasActions())
    base::log::Info("no actions configured, events will be logged to stdout only");
  const config::Config& c = d.Effective();
  base::log::Info("watching", {{"sensitivity", c.Sensitivity},
                               {"cooldown_ms", c.CooldownMs},
                               {"only_when_locked", c.OnlyWhenLocked}});
  base::Status result = d.Run(p);
  if (result) base::log::Info("shutting down, draining in-flight actions");
  return result;
}

base::Status runStdio(guard::Daemon& d, bool verbose) {
  StdioPresenter p(verbose, [&d] { d.Stop(); });
  p.Started(d.Effective());
  base::Status result = d.Run(p);
  if (result) p.Shutdown();
  return result;
}

}  // namespace

base::Status RunWatch(const WatchOptions& opts) {
  if (!platform::Host::Default().IsRoot()) {
    base::log::Warn(
        "running without root, accelerometer access may fail; other triggers will work normally");
  }
  if (opts.verbose) base::log::SetVerbose(true);
  // The daemon loads the guard owner's configuration itself.
  auto daemon = guard::Daemon::Open(opts.overrides);
  if (!daemon) return std::unexpected(daemon.error());
  return opts.stdio ? runStdio(**daemon, opts.verbose) : runTerminal(**daemon, opts.verbose);
}

}  // namespace cli
