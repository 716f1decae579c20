// The linux Host: logind's runtime files, sysfs and procfs (all read under
// KORVALEN_SYSROOT, see platform/sysroot.h), the password database, the journal and
// the session's sound players. The small queries are answered in host.cc; the IIO
// reader, the journal stream, the volume, the inhibitor lock and the player have files
// of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace platform {

class LinuxHost : public Host {
 public:
  HostKind Kind() override { return HostKind::kLinux; }
  // $SYSROOT/run/systemd/seats/seat0, key ACTIVE_UID=; a missing file or key, or a uid
  // the password database does not know, is no console user.
  std::optional<ConsoleUserInfo> ConsoleUser() override;
  // Calls `onChange` on the calling thread whenever logind rewrites the files of the
  // seats ($SYSROOT/run/systemd/seats), as it does when the active session changes,
  // until `st` stops; then returns true. False at once when the directory cannot be
  // watched.
  bool WatchConsole(std::stop_token st, const std::function<void()>& onChange) override;
  // getpwnam_r(name)->pw_dir; failure: "resolving home for <name>: <cause>".
  base::Result<std::string> UserHome(const std::string& name) override;
  std::string RootHome() override { return "/root"; }
  std::string DaemonDir() override { return std::string(kLinuxDaemonDir); }
  ServiceManager ServiceManagerKind() override { return ServiceManager::kSystemd; }
  bool IsRoot() override;
  // logind's LockedHint for seat0's active session: 1 locked, 0 unlocked, -1 cannot
  // tell. -1 when seat0 has no active session, when the build lacks libsystemd, and when
  // the system bus or logind does not answer (within about a second). Opens and closes
  // its own bus connection, so any thread may call it; cost: one round trip to logind.
  int IsScreenLocked() override;
  // $SYSROOT/sys/class/power_supply/*: 1 when a supply whose type is "Mains" or begins
  // with "USB" reports a non-zero "online" (1 fixed, 2 programmable); 0 when such
  // supplies are present but none is online, or a "Battery" is present; -1 when nothing
  // is readable.
  int PowerSourceType() override;
  // The first $SYSROOT/proc/acpi/button/lid/*/state in name order: a line containing
  // "closed" is 1, "open" is 0; no such file, "unsupported" or anything else is -1.
  int ClamshellState() override;
  // $SYSROOT/sys/bus/usb/devices/* in name order, skipping interfaces (names holding
  // ':') and entries without a hexadecimal idVendor and idProduct. The name is the
  // trimmed "product" file, cut to fit the record at a character boundary, empty when
  // absent. Fills at most capacity records and returns how many it filled.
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
  // The first supply of type "Battery" (name order) with a readable "capacity" (0 to
  // 100, clamped): its charge, discharging when its "status" is "Discharging". nullopt
  // when there is none.
  std::optional<BatteryReading> Battery() override;
};

// The id of seat0's active session: key ACTIVE= of $SYSROOT/run/systemd/seats/seat0.
// nullopt when the file or the key is missing or the value is empty. Cost: a file read.
std::optional<std::string> LinuxActiveSession();

// Reading the small text files of sysfs and procfs. Paths are absolute paths already
// joined with the sysroot by the caller.

// The file's contents with surrounding whitespace removed, or nullopt when it cannot
// be read or holds more than 64 KiB: these files are a few bytes long, and a fake tree
// or a broken driver must not make a poll read without bound.
std::optional<std::string> ReadTrimmedFile(const std::string& path);

// The names of the entries of a directory in byte order; empty when it cannot be read.
std::vector<std::string> SortedDirNames(const std::string& dir);

// The value of `key` in logind's $SYSROOT/run/systemd/seats/seat0 ("KEY=value" lines),
// surrounding whitespace removed; nullopt when the file, the key or a value is missing.
std::optional<std::string> Seat0Value(std::string_view key);

// The value of `key` in logind's record of a session, $SYSROOT/run/systemd/sessions/<id>;
// nullopt as for Seat0Value, and for an id that is not a plain file name.
std::optional<std::string> SessionValue(std::string_view session, std::string_view key);

std::string_view TrimSpace(std::string_view s);

}  // namespace platform
