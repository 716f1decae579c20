// The macOS Host: SystemConfiguration, CoreGraphics, IOKit and CoreFoundation opened
// through a darwin::Frameworks, the directory service (dscl), the unified log and
// afplay. With no frameworks (null) every query answers "cannot tell": nobody at the
// console, -1, no devices, no reader.
#pragma once

#include <atomic>

#include "platform/darwin/frameworks.h"
#include "platform/host.h"

namespace platform {

class DarwinHost : public Host {
 public:
  // `fw` (null: none) must outlive the host; the default host gets DefaultFrameworks().
  explicit DarwinHost(const darwin::Frameworks* fw) : fw_(fw) {}

  HostKind Kind() override { return HostKind::kDarwin; }
  std::optional<ConsoleUserInfo> ConsoleUser() override;
  base::Result<std::string> UserHome(const std::string& name) override;
  std::string RootHome() override { return "/var/root"; }
  std::string DaemonDir() override { return std::string(kDarwinDaemonDir); }
  ServiceManager ServiceManagerKind() override { return ServiceManager::kLaunchd; }
  bool IsRoot() override;
  int IsScreenLocked() override;
  int PowerSourceType() override;
  int ClamshellState() override;
  bool WatchLid(std::stop_token st, const std::function<void(LidNotice)>& onNotice) override;
  int ListUSBDevices(usb_device_info* devices, int capacity) override;
  // The HID reader over the host's frameworks (one without them fails when it runs).
  std::unique_ptr<sensor::Reader> NewAccelerometerReader() override;
  LoginStream FailedLoginStream() override;
  // platform/darwin/sound_player.h.
  SoundPlayback SoundPlayer() override;
  base::Result<OutputVolume> GetOutputVolume(const std::optional<ConsoleUserInfo>& owner) override;
  base::Status SetOutputVolume(const OutputVolume& volume) override;
  // "SleepDisabled" with its marker in `state_dir` (platform/darwin/sleep_setting.h).
  base::Result<std::unique_ptr<AwakeHold>> HoldAwake(const std::string& state_dir) override;
  bool ClearLeftoverAwakeHold(const std::string& state_dir) override;
  std::optional<BatteryReading> Battery() override;

 private:
  const darwin::Frameworks* const fw_;
  std::atomic<bool> lock_unreadable_warned_{false};
};

}  // namespace platform
