// The darwin backend behind the platform seam: the macOS queries over the frameworks at
// their system paths (DefaultFrameworks). Each call asks the system again and keeps no
// state; any thread may call them. On a host without the frameworks every query answers
// "cannot tell" (nobody at the console, -1, no devices).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/platform.h"
#include "platform/usb_device_info.h"

namespace platform {

// SystemConfiguration's console user; the login window counts as nobody.
std::optional<ConsoleUserInfo> DarwinConsoleUser();

// The user's home from the directory service, through "/usr/bin/dscl". Errors:
// "resolving home for %s: %w", "unexpected dscl output: %s".
base::Result<std::string> DarwinUserHome(const std::string& name);

// 1 locked, 0 unlocked, -1 no window-server session.
int DarwinIsScreenLocked();

// 1 lid closed, 0 open, -1 cannot tell (no lid).
int DarwinClamshellState();

// 1 on AC power, 0 on another source, -1 cannot tell.
int DarwinPowerSourceType();

// Fills devices[0..capacity) with the attached USB devices; returns how many.
int DarwinListUSBDevices(usb_device_info* devices, int capacity);

}  // namespace platform
