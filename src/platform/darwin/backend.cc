/*
 * Forwards each platform query to its darwin:: implementation, passing the process-wide framework
 * set from DefaultFrameworks(). When that set is null, each wrapper supplies the "cannot tell"
 * answer itself, so the implementations can take a reference and need no null check.
 */
#include "platform/darwin/backend.h"

#include "platform/darwin/console_user.h"
#include "platform/darwin/frameworks.h"
#include "platform/darwin/hardware.h"
#include "platform/darwin/screen_lock.h"

namespace platform {

std::optional<ConsoleUserInfo> DarwinConsoleUser() {
  const darwin::Frameworks* fw = darwin::DefaultFrameworks();
  return fw != nullptr ? darwin::getConsoleUser(*fw) : std::nullopt;
}

// The one query that needs no framework set: it runs the dscl tool, so it has no null case to
// handle.
base::Result<std::string> DarwinUserHome(const std::string& name) {
  return darwin::dsclUserHome(name);
}

int DarwinIsScreenLocked() {
  const darwin::Frameworks* fw = darwin::DefaultFrameworks();
  return fw != nullptr ? darwin::isScreenLocked(*fw) : -1;
}

int DarwinClamshellState() {
  const darwin::Frameworks* fw = darwin::DefaultFrameworks();
  return fw != nullptr ? darwin::getClamshellState(*fw) : -1;
}

int DarwinPowerSourceType() {
  const darwin::Frameworks* fw = darwin::DefaultFrameworks();
  return fw != nullptr ? darwin::powerSourceType(*fw) : -1;
}

int DarwinListUSBDevices(usb_device_info* devices, int capacity) {
  const darwin::Frameworks* fw = darwin::DefaultFrameworks();
  return fw != nullptr ? darwin::listUSBDevices(*fw, devices, capacity) : 0;
}

}  // namespace platform
