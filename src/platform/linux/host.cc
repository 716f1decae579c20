#include "platform/linux/host.h"

#include <unistd.h>

#include "platform/linux/clamshell.h"
#include "platform/linux/console_user.h"
#include "platform/linux/iio_accelerometer.h"
#include "platform/linux/login_stream.h"
#include "platform/linux/output_volume.h"
#include "platform/linux/power_source.h"
#include "platform/linux/screen_lock.h"
#include "platform/linux/sleep_inhibitor.h"
#include "platform/linux/sound_player.h"
#include "platform/linux/usb_devices.h"

namespace platform {

std::optional<ConsoleUserInfo> LinuxHost::ConsoleUser() { return LinuxConsoleUser(); }

bool LinuxHost::WatchConsole(std::stop_token st, const std::function<void()>& onChange) {
  return LinuxWatchConsole(std::move(st), onChange);
}

base::Result<std::string> LinuxHost::UserHome(const std::string& name) {
  return LinuxUserHome(name);
}

bool LinuxHost::IsRoot() { return ::geteuid() == 0; }

int LinuxHost::IsScreenLocked() { return LinuxIsScreenLocked(); }

int LinuxHost::PowerSourceType() { return LinuxPowerSourceType(); }

int LinuxHost::ClamshellState() { return LinuxClamshellState(); }

int LinuxHost::ListUSBDevices(usb_device_info* devices, int capacity) {
  return LinuxListUSBDevices(devices, capacity);
}

std::unique_ptr<sensor::Reader> LinuxHost::NewAccelerometerReader() {
  return std::make_unique<IIOAccelerometer>();
}

// The matcher asks the console user of this system itself, not through `this`, so that
// it stays valid when kept beyond the host.
LoginStream LinuxHost::FailedLoginStream() { return LinuxLoginStream(); }

SoundPlayback LinuxHost::SoundPlayer() {
  const bool root = IsRoot();
  return LinuxSoundPlayback(root, root ? ConsoleUser() : std::nullopt);
}

base::Result<OutputVolume> LinuxHost::GetOutputVolume(const std::optional<ConsoleUserInfo>& owner) {
  const bool root = IsRoot();
  auto as = LinuxVolumeSpawn(root, root ? owner : std::nullopt);
  if (!as) return std::unexpected(as.error());
  auto volume = LinuxGetOutputVolume(*as);
  if (volume) volume->owner = owner;
  return volume;
}

base::Status LinuxHost::SetOutputVolume(const OutputVolume& volume) {
  const bool root = IsRoot();
  auto as = LinuxVolumeSpawn(root, root ? volume.owner : std::nullopt);
  if (!as) return std::unexpected(as.error());
  return LinuxSetOutputVolume(*as, volume);
}

base::Result<std::unique_ptr<AwakeHold>> LinuxHost::HoldAwake(const std::string&) {
  return LinuxInhibitLidSwitch();
}

std::optional<BatteryReading> LinuxHost::Battery() { return LinuxBattery(); }

}  // namespace platform
