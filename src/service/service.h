// Installing Korvalen as a system daemon that runs `watch` as root from boot on and is
// restarted whenever it ends, removing it again, and telling whether the service manager
// has it: launchd on macOS, systemd on linux. Also the handlers of the commands
// `install-service` and `uninstall-service`.
//
// Everything runs on the calling thread and waits for each service-manager run to end.
// Output of the service-manager tool that the user should see goes straight to the
// process's standard output and error; `out` is flushed before each such run.
#pragma once

#include <ostream>

#include "base/error.h"
#include "service/launchd.h"
#include "service/settings.h"
#include "service/systemd.h"

namespace service {

// Copies the running program to the daemon directory (unless it is that program),
// writes the service file and loads it, unloading an earlier install first. Prints
// "Binary installed: <path>" when it copied and "Service installed and loaded: <service
// file>". Refuses without root before touching anything.
base::Status Install(const Settings& s, std::ostream& out);

// Unloads the service, removes the service file, undoes a keep-awake hold a crashed run
// left (s.host's ClearLeftoverAwakeHold on the daemon directory, printing "Sleep setting
// left by an earlier run cleared." when there was one), removes the daemon directory with
// everything in it, and prints "Service uninstalled.". Nothing installed is no error.
// The configuration and event log in the user's home stay.
base::Status Uninstall(const Settings& s, std::ostream& out);

// Whether the service manager has the service (launchd: the label is loaded; systemd:
// the unit is active).
bool IsRunning(const Settings& s);

// The command handlers with this host's settings.
base::Status RunInstall(std::ostream& out);
base::Status RunUninstall(std::ostream& out);

}  // namespace service
