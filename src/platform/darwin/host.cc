#include "platform/darwin/host.h"

#include <unistd.h>

#include "platform/darwin/console_user.h"
#include "platform/darwin/hardware.h"
#include "platform/darwin/hid_accelerometer.h"
#include "platform/darwin/lid_watch.h"
#include "platform/darwin/login_stream.h"
#include "platform/darwin/output_volume.h"
#include "platform/darwin/screen_lock.h"
#include "platform/darwin/sleep_setting.h"
#include "platform/darwin/sound_player.h"

namespace platform {

std::optional<ConsoleUserInfo> DarwinHost::ConsoleUser() {
  return fw_ != nullptr ? darwin::getConsoleUser(*fw_) : std::nullopt;
}

base::Result<std::string> DarwinHost::UserHome(const std::string& name) {
  return darwin::dsclUserHome(name);
}

bool DarwinHost::IsRoot() { return ::geteuid() == 0; }

int DarwinHost::IsScreenLocked() {
  return fw_ != nullptr ? darwin::isScreenLocked(*fw_, lock_unreadable_warned_) : -1;
}

int DarwinHost::PowerSourceType() { return fw_ != nullptr ? darwin::powerSourceType(*fw_) : -1; }

int DarwinHost::ClamshellState() { return fw_ != nullptr ? darwin::getClamshellState(*fw_) : -1; }

bool DarwinHost::WatchLid(std::stop_token st, const std::function<void(LidNotice)>& onNotice) {
  return fw_ != nullptr && darwin::watchLid(*fw_, std::move(st), onNotice);
}

int DarwinHost::ListUSBDevices(usb_device_info* devices, int capacity) {
  return fw_ != nullptr ? darwin::listUSBDevices(*fw_, devices, capacity) : 0;
}

std::unique_ptr<sensor::Reader> DarwinHost::NewAccelerometerReader() {
  return std::make_unique<darwin::HIDAccelerometer>(fw_);
}

LoginStream DarwinHost::FailedLoginStream() { return DarwinLoginStream(); }

SoundPlayback DarwinHost::SoundPlayer() {
  const bool root = IsRoot();
  return DarwinSoundPlayback(root, root ? ConsoleUser() : std::nullopt);
}

base::Result<OutputVolume> DarwinHost::GetOutputVolume(
    const std::optional<ConsoleUserInfo>& owner) {
  const bool root = IsRoot();
  auto volume = DarwinGetOutputVolume(root, root ? owner : std::nullopt);
  if (volume) volume->owner = owner;
  return volume;
}

base::Status DarwinHost::SetOutputVolume(const OutputVolume& volume) {
  const bool root = IsRoot();
  return DarwinSetOutputVolume(root, root ? volume.owner : std::nullopt, volume);
}

base::Result<std::unique_ptr<AwakeHold>> DarwinHost::HoldAwake(const std::string& state_dir) {
  if (fw_ == nullptr) return base::Fail("SleepDisabled: no IOKit");
  return darwin::holdSleepDisabled(*fw_, state_dir);
}

bool DarwinHost::ClearLeftoverAwakeHold(const std::string& state_dir) {
  return fw_ != nullptr && darwin::clearLeftoverSleepDisabled(*fw_, state_dir);
}

std::optional<BatteryReading> DarwinHost::Battery() {
  return fw_ != nullptr ? darwin::batteryReading(*fw_) : std::nullopt;
}

}  // namespace platform
