// Where the service lives and how it is reached. The real values are fixed per host;
// tests hand in a temporary root, a fake service-manager tool, their own answers to
// "who am I" and "which program is running", and a clock that does not wait.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/host.h"

namespace service {

// The service manager a backend talks to: launchd (macOS) or systemd (linux).
enum class Backend { kLaunchd, kSystemd };

struct Settings {
  Backend backend = Backend::kLaunchd;
  // Holds the installed program "korvalen" and the daemon's output files.
  std::string daemon_dir;
  // Where the property list or unit file is written.
  std::string service_dir;
  // The service manager's command-line tool, looked up on PATH.
  std::string tool;
  // The running program's absolute path.
  std::function<base::Result<std::string>()> executable_path;
  // Whether the real user id is 0.
  std::function<bool()> is_root;
  // Paces the waits for launchd to let go of an earlier install (SteadyNow and Sleep).
  base::Clock* clock = &base::Clock::Real();
  // Undoes what a crashed daemon left in daemon_dir (ClearLeftoverAwakeHold); never null.
  platform::Host* host = &platform::Host::Default();
};

// /Library/Korvalen, /Library/LaunchDaemons, launchctl.
Settings LaunchdSettings();
// /var/lib/korvalen, /etc/systemd/system, systemctl.
Settings SystemdSettings();
// The backend of this host: launchd on macOS, systemd elsewhere.
Settings HostSettings();

// The installed program: "korvalen" in the daemon directory.
std::string InstalledProgram(const Settings& s);
// The property list's or the unit file's path, as the backend has it.
std::string ServiceFilePath(const Settings& s);

}  // namespace service
