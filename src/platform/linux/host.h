// The linux Host: logind's runtime files, sysfs and procfs (all read under
// KORVALEN_SYSROOT, see platform/sysroot.h), the password database, the journal and
// the session's sound players.
#pragma once

#include "platform/host.h"

namespace platform {

class LinuxHost : public Host {
 public:
  HostKind Kind() override { return HostKind::kLinux; }
  std::optional<ConsoleUserInfo> ConsoleUser() override;
  bool WatchConsole(std::stop_token st, const std::function<void()>& onChange) override;
  base::Result<std::string> UserHome(const std::string& name) override;
  std::string RootHome() override { return "/root"; }
  std::string DaemonDir() override { return std::string(kLinuxDaemonDir); }
  ServiceManager ServiceManagerKind() override { return ServiceManager::kSystemd; }
  bool IsRoot() override;
  int IsScreenLocked() override;
  int PowerSourceType() override;
  int ClamshellState() override;
  int ListUSBDevices(usb_device_info* devices, int capacity) override;
  std::unique_ptr<sensor::Reader> NewAccelerometerReader() override;
  // The journal, with the console user as the one whose failures count besides root's
  // (see LinuxMatchLoginLine).
  LoginStream FailedLoginStream() override;
  SoundPlayback SoundPlayer() override;
  base::Result<OutputVolume> GetOutputVolume(const std::optional<ConsoleUserInfo>& owner) override;
  base::Status SetOutputVolume(const OutputVolume& volume) override;
  // logind's inhibitor lock; `state_dir` is not needed, the lock ends with the process.
  base::Result<std::unique_ptr<AwakeHold>> HoldAwake(const std::string& state_dir) override;
  bool ClearLeftoverAwakeHold(const std::string&) override { return false; }
  std::optional<BatteryReading> Battery() override;
};

}  // namespace platform
