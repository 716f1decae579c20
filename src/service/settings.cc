/*
 * Builds the fixed settings of the two backends and derives the file paths from them. HostSettings
 * asks the platform host for its service manager and treats every answer but launchd as systemd.
 * Both path helpers only join strings and touch no file.
 */
#include "service/settings.h"

#include <unistd.h>

#include "platform/executable_path.h"
#include "platform/host.h"
#include "service/launchd.h"
#include "service/systemd.h"

namespace service {

namespace {

// Stores the two queries without calling them, so path and user id are looked up when an install
// or uninstall asks; clock and host keep the struct's defaults.
Settings withHostQueries(Settings s) {
  s.executable_path = platform::ExecutablePath;
  // The real id, not the effective one: a set-uid copy must not install as root.
  s.is_root = [] { return ::getuid() == 0; };
  return s;
}

}  // namespace

Settings LaunchdSettings() {
  return withHostQueries({.backend = Backend::kLaunchd,
                          .daemon_dir = std::string(platform::kDarwinDaemonDir),
                          .service_dir = "/Library/LaunchDaemons",
                          .tool = "launchctl"});
}

Settings SystemdSettings() {
  return withHostQueries({.backend = Backend::kSystemd,
                          .daemon_dir = std::string(platform::kLinuxDaemonDir),
                          .service_dir = "/etc/systemd/system",
                          .tool = "systemctl"});
}

Settings HostSettings() {
  return platform::Host::Default().ServiceManagerKind() == platform::ServiceManager::kLaunchd
             ? LaunchdSettings()
             : SystemdSettings();
}

std::string InstalledProgram(const Settings& s) { return s.daemon_dir + "/korvalen"; }

std::string ServiceFilePath(const Settings& s) {
  return s.backend == Backend::kLaunchd ? plistPath(s) : unitPath(s);
}

}  // namespace service
