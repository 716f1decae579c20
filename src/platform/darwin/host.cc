#include "platform/darwin/host.h"

#include <unistd.h>

#include "platform/darwin/console_user.h"
#include "platform/darwin/hardware.h"
#include "platform/darwin/hid_accelerometer.h"
#include "platform/darwin/login_stream.h"
#include "platform/darwin/screen_lock.h"

namespace platform {

std::optional<ConsoleUserInfo> DarwinHost::ConsoleUser() {
  return fw_ != nullptr ? darwin::getConsoleUser(*fw_) : std::nullopt;
}

base::Result<std::string> DarwinHost::UserHome(const std::string& name) {
  return darwin::dsclUserHome(name);
}

bool DarwinHost::IsRoot() { return ::geteuid() == 0; }

int DarwinHost::IsScreenLocked() { return fw_ != nullptr ? darwin::isScreenLocked(*fw_) : -1; }

int DarwinHost::PowerSourceType() { return fw_ != nullptr ? darwin::powerSourceType(*fw_) : -1; }

int DarwinHost::ClamshellState() { return fw_ != nullptr ? darwin::getClamshellState(*fw_) : -1; }

int DarwinHost::ListUSBDevices(usb_device_info* devices, int capacity) {
  return fw_ != nullptr ? darwin::listUSBDevices(*fw_, devices, capacity) : 0;
}

std::unique_ptr<sensor::Reader> DarwinHost::NewAccelerometerReader() {
  return std::make_unique<darwin::HIDAccelerometer>(fw_);
}

LoginStream DarwinHost::FailedLoginStream() { return DarwinLoginStream(); }

}  // namespace platform
