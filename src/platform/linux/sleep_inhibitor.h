// Keeping a linux machine awake: an inhibitor lock of systemd-logind.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/host.h"

namespace platform {

// Calls org.freedesktop.login1.Manager.Inhibit("handle-lid-switch", "korvalen",
// "guarding against theft", "block") on the system bus (sd_bus_open_system, which
// honours $DBUS_SYSTEM_BUS_ADDRESS) and keeps the descriptor it returns: logind holds
// the lock until that descriptor is closed, by the hold's destruction or by the process
// ending. The call waits at most a few seconds. Errors: "no system bus: <cause>",
// "logind Inhibit: <D-Bus error name>: <message>", and on a build without libsystemd
// "logind Inhibit: built without libsystemd".
base::Result<std::unique_ptr<AwakeHold>> LinuxInhibitLidSwitch();

}  // namespace platform
