// The macOS Host: SystemConfiguration, CoreGraphics, IOKit and CoreFoundation opened
// through a darwin::Frameworks, the directory service (dscl), the unified log and
// afplay. With no frameworks (null) every query answers "cannot tell": nobody at the
// console, -1, no devices, no reader. The small queries are answered in host.cc; the HID
// reader, the lid watch, the unified-log stream, the volume, the sleep setting and the
// player have files of their own. Each query asks the system again; any thread may call
// them, and every CoreFoundation and I/O Kit object a query obtains is released before
// it returns.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/darwin/frameworks.h"
#include "platform/host.h"

namespace platform {

namespace darwin {
inline constexpr const char* kDsclPath = "/usr/bin/dscl";
}  // namespace darwin

class DarwinHost : public Host {
 public:
  // `fw` (null: none) must outlive the host; the default host gets DefaultFrameworks().
  explicit DarwinHost(const darwin::Frameworks* fw) : fw_(fw) {}

  HostKind Kind() override { return HostKind::kDarwin; }
  // SystemConfiguration's console user with uid and gid; nullopt when nobody is logged
  // in (the login window holds the console), when the name cannot be converted to UTF-8,
  // or when SystemConfiguration or a function it needs is unavailable.
  std::optional<ConsoleUserInfo> ConsoleUser() override;
  // darwin::DsclUserHome with the system's dscl.
  base::Result<std::string> UserHome(const std::string& name) override;
  std::string RootHome() override { return "/var/root"; }
  std::string DaemonDir() override { return std::string(kDarwinDaemonDir); }
  ServiceManager ServiceManagerKind() override { return ServiceManager::kLaunchd; }
  bool IsRoot() override;
  // Inside a GUI session the window server's session dictionary answers
  // (CGSessionCopyCurrentDictionary): 1 locked, 0 unlocked (a
  // "CGSSessionScreenIsLocked" that is missing or not a boolean reads as unlocked). A
  // launchd daemon has no such session, so then the sessions the window server publishes
  // on the I/O registry's root ("IOConsoleUsers") answer: the one on console
  // ("kCGSSessionOnConsoleKey" true) that, when the console user is known, belongs to
  // that user ("kCGSSessionUserIDKey"); 1 when its "CGSSessionScreenIsLocked" is true, 0
  // when that key is missing (the window server leaves it out while unlocked) or false,
  // -1 when the sessions are published but none is on console (the login window). When
  // neither can answer, -1, and one WARN says so the first time rather than the
  // detector silently staying armed.
  int IsScreenLocked() override;
  // The first power source whose description has "Power Source State" decides: 1 when it
  // is "AC Power", 0 otherwise. -1 when the power-source information or its list is
  // unavailable, or no source has the key.
  int PowerSourceType() override;
  // IOPMrootDomain's "AppleClamshellState": 1 closed, 0 open (also for a value that is
  // not a boolean), -1 when there is no root domain or no such property (a Mac without a
  // lid).
  int ClamshellState() override;
  bool WatchLid(std::stop_token st, const std::function<void(LidNotice)>& onNotice) override;
  // Fills devices[0..capacity) from the start with the "IOUSBHostDevice" services, as
  // current macOS publishes USB devices, or when that class gives none, with the older
  // family's "IOUSBDevice" services: "idVendor", "idProduct" (0 when missing) and "USB
  // Product Name", else "kUSBProductString" (empty when neither). Returns the number of
  // records filled; 0 when the capacity is below 1 or neither class can be listed.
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
  // The first power source with "Current Capacity" and "Max Capacity" numbers: its
  // charge in percent, discharging while its "Power Source State" is "Battery Power".
  std::optional<BatteryReading> Battery() override;

 private:
  const darwin::Frameworks* const fw_;
  std::atomic<bool> lock_unreadable_warned_{false};
};

namespace darwin {

// `dscl . -read /Users/<name> NFSHomeDirectory`: the output, trimmed, is the key, ": "
// and the path; the path is returned as printed. Errors: "resolving home for <name>:
// <cause>" when the tool cannot be run or fails, "unexpected dscl output: <output>" with
// the trimmed output when it has no ": ".
base::Result<std::string> DsclUserHome(const std::string& name,
                                       const std::string& dscl = kDsclPath);

// The console user's home: DarwinHost::ConsoleUser, then DsclUserHome. Error when nobody
// is at the console: "no console user available".
base::Result<std::string> ConsoleUserHome(const Frameworks& fw,
                                          const std::string& dscl = kDsclPath);

// ClamshellState's read, from a root domain the caller holds.
int ClamshellOf(const Frameworks& fw, io_registry_entry_t rootDomain);

}  // namespace darwin

}  // namespace platform
