// What Korvalen asks of the operating system. Core code calls these functions (or is
// handed them as std::function so tests can fake one query at a time); the backend
// behind them is chosen by the host: darwin on macOS, linux elsewhere.
//
// Every query is safe to call from any thread at any time and keeps no state: each
// call asks the system again. The tri-state queries answer 1, 0, or -1 when they cannot
// tell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct ConsoleUserInfo {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The user logged in at the console, or nullopt when nobody is (on macOS the login
// window counts as nobody). Cost: a file read (linux) or a configuration-store query.
std::optional<ConsoleUserInfo> GetConsoleUser();

// The home directory of a user; failure: "resolving home for <name>: <cause>", and on
// macOS, where the directory service is asked through dscl, also "unexpected dscl
// output: <output>".
base::Result<std::string> UserHome(const std::string& name);

// The home directory of root, which means "ask the console-user hook" to the
// configuration layer: "/root" on linux, "/var/root" on macOS.
std::string RootHome();

// The process's home directory: $HOME; an error when it is unset or empty.
base::Result<std::string> ProcessHome();

// The directory of a root daemon on each host; DaemonDir() is this host's. Both are
// named here because installing writes either host's service file.
inline constexpr std::string_view kLinuxDaemonDir = "/var/lib/korvalen";
inline constexpr std::string_view kDarwinDaemonDir = "/Library/Korvalen";
std::string DaemonDir();

// The service manager that starts daemons on this host.
enum class ServiceManager { kLaunchd, kSystemd };
ServiceManager HostServiceManager();

// Whether the process's effective user is root: what the daemon's privileges are, which
// decides whether it runs the accelerometer reader itself and where its socket lives.
bool IsRoot();

// Whether the screen is locked: 1 locked, 0 unlocked, -1 cannot tell (no graphical
// session, or the session manager does not answer). Cost: one session-manager query.
int IsScreenLocked();

}  // namespace platform
