// Chooses the backend by host.
#include "platform/platform.h"

#include <unistd.h>

#include <cstdlib>

#ifdef __APPLE__
#include "platform/darwin/backend.h"
#else
#include "platform/linux/console_user.h"
#include "platform/linux/screen_lock.h"
#endif

namespace platform {

#ifdef __APPLE__
// Both branches define the same six functions, so a query added for one host needs its counterpart
// in the other, or callers there will not link.
std::optional<ConsoleUserInfo> GetConsoleUser() { return DarwinConsoleUser(); }
base::Result<std::string> UserHome(const std::string& name) { return DarwinUserHome(name); }
std::string RootHome() { return "/var/root"; }
std::string DaemonDir() { return std::string(kDarwinDaemonDir); }
ServiceManager HostServiceManager() { return ServiceManager::kLaunchd; }
int IsScreenLocked() { return DarwinIsScreenLocked(); }
#else
std::optional<ConsoleUserInfo> GetConsoleUser() { return LinuxConsoleUser(); }
base::Result<std::string> UserHome(const std::string& name) { return LinuxUserHome(name); }
std::string RootHome() { return "/root"; }
std::string DaemonDir() { return std::string(kLinuxDaemonDir); }
ServiceManager HostServiceManager() { return ServiceManager::kSystemd; }
int IsScreenLocked() { return LinuxIsScreenLocked(); }
#endif

// An empty $HOME counts as unset, so callers never build a path on an empty string. The value is
// copied because a later change to the environment may invalidate getenv's pointer.
base::Result<std::string> ProcessHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

// The effective uid counts, not the real one: a set-user-ID root program started by another user
// is root here.
bool IsRoot() { return ::geteuid() == 0; }

}  // namespace platform
