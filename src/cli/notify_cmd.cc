// korvalen notify: the user's companion that delivers alerts to ntfy, Pushover and a
// webhook, and installs itself as a LaunchAgent on macOS.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/dirs.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/signals.h"
#include "cli/commands.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "notify/notifier.h"
#include "notify/sender.h"
#include "platform/executable_path.h"
#include "platform/host.h"

namespace cli {
namespace {

// Test-only: a CA to trust instead of the system's store, a Pushover API URL on the
// test's own server and a libcurl to load instead of the system's. Nothing else sets them.
notify::Endpoints EndpointsFromEnv() {
  notify::Endpoints ep;
  if (const char* ca = std::getenv("KORVALEN_NOTIFY_TEST_CA"); ca && *ca) ep.ca_file = ca;
  if (const char* url = std::getenv("KORVALEN_NOTIFY_TEST_PUSHOVER_URL"); url && *url) {
    ep.pushover_url = url;
  }
  if (const char* lib = std::getenv("KORVALEN_NOTIFY_TEST_CURL"); lib && *lib) {
    ep.curl_library = lib;
  }
  return ep;
}

base::Status InstallAgent(bool install) {
  if (platform::Host::Default().ServiceManagerKind() != platform::ServiceManager::kLaunchd) {
    return base::Fail(
        "LaunchAgents are for macOS; on Linux run: systemctl --user enable --now "
        "korvalen-notify");
  }
  auto home = platform::ProcessHome();
  if (!home) return std::unexpected(home.error());
  const std::string path = notify::AgentPath(*home);
  if (!install) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno("remove", path);
    std::cout << "Removed " << path << "\nStop it now with: launchctl bootout gui/" << ::getuid()
              << "/com.korvalen.notify\n";
    return {};
  }
  auto program = platform::ExecutablePath();
  if (!program) return std::unexpected(program.error());
  const std::string dir = *home + "/Library/LaunchAgents";
  if (auto st = base::MakeDirs(dir, 0755); !st) return st;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return base::Errno("open", dir);
  base::UniqueFd dir_fd(dfd);
  if (auto st = base::ReplaceFileAt(dir_fd.get(), "com.korvalen.notify.plist",
                                    notify::AgentPlist(*program), {.mode = 0644}, path);
      !st) {
    return st;
  }
  std::cout << "Wrote " << path << "\nStart it now with: launchctl bootstrap gui/" << ::getuid()
            << " " << path << "\n";
  return {};
}

}  // namespace

base::Status RunNotify(const NotifyOptions& opts) {
  if (opts.install_agent || opts.uninstall_agent) return InstallAgent(opts.install_agent);
  if (platform::Host::Default().IsRoot()) {
    return base::Fail(
        "notify runs as the user at the console, not as root: the notification secrets and "
        "the network belong to the user (run it without sudo)");
  }
  const notify::Endpoints ep = EndpointsFromEnv();
  auto dir = CommandStore().Dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string spool_dir = *dir + "/notify-spool";
  if (opts.test) {
    auto ok = notify::SendTest(ep, spool_dir, std::cout);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return base::Fail("notify test: a channel failed");
    return {};
  }
  notify::Options o;
  o.endpoints = ep;
  o.spool_dir = spool_dir;
  for (bool root : {true, false}) {
    if (auto p = guard::SocketPath(root, CommandStore())) o.socket_paths.push_back(*p);
  }
  // Sending in a process of its own keeps libcurl and libcrypto out of this one.
  if (auto program = platform::ExecutablePath()) {
    o.sender_program = *program;
    o.sender_args = {std::string(kNotifySendCommand)};
  } else {
    base::log::Warn("notify: sending from this process", {{"error", program.error()}});
  }
  base::StopSignal stop;
  return notify::Run(o, stop.token());
}

base::Status RunNotifySend() {
  // The answers get standard output to themselves; anything else printed goes to the
  // standard error.
  int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) return base::Errno("dup", "standard output");
  base::UniqueFd out(answers);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return base::Errno("dup2", "standard output");
  return notify::ServeSender(STDIN_FILENO, out.get());
}

}  // namespace cli
