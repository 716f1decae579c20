// A Host is everything Korvalen asks of the operating system it runs on: who is at the
// console, where homes and the daemon's directory are, whether the process is root,
// the state of the screen lock, the charger, the lid and the USB bus, the
// accelerometer reader, the stream of failed logins, the alarm player and the service
// manager. Core code is handed a Host (a reference, or `platform::Host* Host =
// &platform::Host::Default()` in a struct of dependencies) and never asks the system
// directly, so a test hands in a fake host (tests/support/fake_host.h) that answers
// what it is told and forwards the rest.
//
// There are two implementations, LinuxHost (platform/linux/host.h) and DarwinHost
// (platform/darwin/host.h); both are compiled on every host so that neither rots, and
// Host::Default() picks the one of the system the program was built for. Nothing
// outside platform/ names a backend.
//
// Thread safety: every method of a Host may be called from any thread at any time,
// concurrently. The system's implementations keep no state between calls: each call
// asks the system again, so an answer is as fresh as the call. The tri-state queries
// answer 1, 0, or -1 when the host cannot tell; none of them fails otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "platform/sensor/reader.h"

namespace platform {

// The operating systems Korvalen runs on.
enum class HostKind { kDarwin, kLinux };

// The service manager that starts daemons on a host.
enum class ServiceManager { kLaunchd, kSystemd };

// The directory of a root daemon on each host; Host::DaemonDir() is the running one's.
// Both are named here because installing writes either host's service file.
inline constexpr std::string_view kLinuxDaemonDir = "/var/lib/korvalen";
inline constexpr std::string_view kDarwinDaemonDir = "/Library/Korvalen";

struct ConsoleUserInfo {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The session at the console is a login screen's (a display manager's greeter), not
  // one a user logged in to: sound still reaches it, but it has no settings of its own.
  bool greeter = false;
  bool operator==(const ConsoleUserInfo&) const = default;
};

// One attached USB device as the device listing fills it in. A fixed-size C record so
// that every backend, including one that calls into C frameworks, can fill an array of
// them without allocating.
struct usb_device_info {
  int32_t vendor_id = 0;
  int32_t product_id = 0;
  // UTF-8, NUL-terminated; empty when the device has no product name.
  char name[256] = {};
};

// Given one output line (without its line feed), the name of the process that reported
// a failed login, or nullopt for every other line (headers, foreign or malformed text).
using LoginLineMatcher = std::function<std::optional<std::string>(std::string_view line)>;

// The system's stream of authentication records, which the failed-login trigger reads:
// the program to run and how to recognise a failed attempt in one line of its output.
struct LoginStream {
  std::string program;            // looked up on PATH
  std::vector<std::string> args;  // without the program name
  LoginLineMatcher match;
};

// How to run the alarm player: its program name, to be run from PATH with the sound
// file's path as its one argument (it exits 0 once the file has played), and how to
// spawn it. When spawn.credentials is set the player runs as that user, who must be able
// to read the file it is given.
struct SoundPlayback {
  std::string program;
  base::SpawnOptions spawn;
  // For root: the console user the host found when it chose this player, none when
  // nobody was at the console. Always none for a process that is not root.
  std::optional<ConsoleUserInfo> listener;
  // When not empty, the command that plays for the listener, as the listener: its first
  // entry is run with the others, then `program` and the file (macOS: launchctl asuser
  // and sudo -u). Empty: `program` runs with the file, as `spawn` says.
  std::vector<std::string> launcher;
};

// The loudness of a user's output: each channel's volume as a fraction of full scale
// (1.0 is 100 %; a sound server may allow more), and whether it is muted. Setting a
// single channel sets every channel to it.
struct OutputVolume {
  std::vector<double> channels;
  bool muted = false;
  // Whose output it is when root reaches a user's: the owner GetOutputVolume read it
  // for, and the user whose output SetOutputVolume sets, whoever is at the console now.
  // Unused by a process that is not root, which reaches its own.
  std::optional<ConsoleUserInfo> owner;
  bool operator==(const OutputVolume&) const = default;
};

// The error of the output-volume methods when the host has no means to reach the volume
// at all (linux without pactl), as opposed to a call that failed.
inline const base::Error kNoVolumeControl = base::Error::Sentinel("no output volume control");

// A hold that keeps the machine from sleeping, the lid closing included, for as long
// as it lives; destroying it gives the machine its sleep back. Not copyable; destroyed
// on any thread.
class AwakeHold {
 public:
  AwakeHold() = default;
  AwakeHold(const AwakeHold&) = delete;
  AwakeHold& operator=(const AwakeHold&) = delete;
  virtual ~AwakeHold() = default;
};

// The charge of the machine's battery.
struct BatteryReading {
  int percent = 0;           // 0 to 100
  bool discharging = false;  // running on it, not being charged
};

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host() = default;

  // The host of the system this program was built for: DarwinHost on macOS, LinuxHost
  // elsewhere. Made on first use and never destroyed, so it may be used until the
  // process ends, from any thread.
  static Host& Default();

  // Which operating system this host is; it chooses the texts that name the machine
  // (platform/host_texts.h).
  virtual HostKind Kind() = 0;

  // The user logged in at the console, or nullopt when nobody is (on macOS the login
  // window counts as nobody; on Linux a display manager's login screen is its system
  // user, marked `greeter`). Cost: a file read (linux) or a configuration-store query.
  virtual std::optional<ConsoleUserInfo> ConsoleUser() = 0;

  // Calls `onChange` on the calling thread soon after the console may have changed hands
  // (a login, a "switch user", a change of virtual terminal), until `st` stops; then
  // returns true. It tells only that something changed: ask ConsoleUser. Returns false
  // at once, calling nothing, when this host offers no such notification; the caller
  // then polls. linux: logind's seat files, watched with inotify. Default: false.
  virtual bool WatchConsole(std::stop_token st, const std::function<void()>& onChange) {
    (void)st;
    (void)onChange;
    return false;
  }

  // The home directory of a user; failure: "resolving home for <name>: <cause>", and on
  // macOS, where the directory service is asked through dscl, also "unexpected dscl
  // output: <output>". Cost: a password-database lookup (linux) or running dscl.
  virtual base::Result<std::string> UserHome(const std::string& name) = 0;

  // The home directory of root, which means "ask the console-user hook" to the
  // configuration layer: "/root" on linux, "/var/root" on macOS. Free.
  virtual std::string RootHome() = 0;

  // The directory of a root daemon: kLinuxDaemonDir or kDarwinDaemonDir. Free.
  virtual std::string DaemonDir() = 0;

  // The service manager that starts daemons here: systemd or launchd. Free.
  virtual ServiceManager ServiceManagerKind() = 0;

  // Whether the process's effective user is root: what the daemon's privileges are,
  // which decides whether it runs the accelerometer reader itself and where its socket
  // lives. Free (one system call).
  virtual bool IsRoot() = 0;

  // 1 screen locked, 0 unlocked, -1 cannot tell (no graphical session, or the session
  // manager does not answer within about a second). The lock monitor polls it every
  // second. Cost: one session-manager query.
  virtual int IsScreenLocked() = 0;

  // 1 running on AC power, 0 on another source, -1 cannot tell. The power trigger polls
  // it. Cost: a few small file reads (linux) or a power-source query.
  virtual int PowerSourceType() = 0;

  // 1 lid closed, 0 lid open, -1 cannot tell (no lid, or no answer). The lid trigger
  // reads it at start and polls it when WatchLid is unavailable. Cost: a small file read
  // (linux) or one root-domain property read.
  virtual int ClamshellState() = 0;

  // What the system reports about the lid as it happens (WatchLid).
  struct LidNotice {
    int closed = -1;  // the lid now: 1 closed, 0 open, -1 cannot tell
    // A wake from a sleep that closing the lid started, that close told by no notice
    // before: each close is told once.
    bool slept_on_close = false;
    bool operator==(const LidNotice&) const = default;
  };
  // Calls `onNotice` on the calling thread each time the system reports the lid moving
  // or the machine waking, until `st` stops; then returns true. Returns false at once,
  // calling nothing, when this host offers no such notification: the lid trigger then
  // polls ClamshellState. A close that puts the machine to sleep at once may never be
  // seen by a poll; the wake notice tells of it. Default: false.
  virtual bool WatchLid(std::stop_token st, const std::function<void(LidNotice)>& onNotice) {
    (void)st;
    (void)onNotice;
    return false;
  }

  // Fills devices[0..capacity) from the start with the attached USB devices and returns
  // the number of records filled (0 when capacity is below 1, devices is null or the
  // listing fails). The USB trigger polls it. Cost: a directory scan with a few file
  // reads per device (linux) or an I/O-registry query.
  virtual int ListUSBDevices(usb_device_info* devices, int capacity) = 0;

  // A new accelerometer reader (the IIO reader on linux, the IOKit HID reader on
  // macOS), or null when this host has none. Only a root process can run it. Cheap:
  // the reader touches the device only when it runs.
  virtual std::unique_ptr<sensor::Reader> NewAccelerometerReader() = 0;

  // The stream of failed logins: the unified log on macOS, the journal on linux. Its
  // matcher may be called from any thread for as long as the stream is kept. Cheap: it
  // only describes the program, which the caller runs.
  virtual LoginStream FailedLoginStream() = 0;

  // The alarm player. On macOS "afplay", run as the process is, or by root as the
  // console user through `launchctl asuser` and `sudo -u`. On linux the first of
  // "paplay", "pw-play", "aplay" found on PATH, or "paplay" when none is (so that the
  // failure names the usual player); a root process plays for the console user, as
  // that user, or with "aplay" when nobody is at the console. Cost: a PATH search and,
  // as root, a console-user query.
  virtual SoundPlayback SoundPlayer() = 0;

  // The volume and mute of `owner`'s output, for an alarm that mute cannot silence; the
  // answer's `owner` is set to it. A root process reaches it as that user (the caller
  // decides whose: the guard's owner, not whoever the console shows now); a process that
  // is not root reaches its own and ignores `owner`. On linux `pactl` on @DEFAULT_SINK@
  // of the user's sound server (PulseAudio or PipeWire's Pulse server), run with the
  // player's credentials and environment for that user; on macOS `osascript` (`get
  // volume settings`), through `launchctl asuser` and `sudo -u` when root, because the
  // default output device is a per-user setting. Errors: kNoVolumeControl (wrapped,
  // naming what is missing) when the tool is absent; "<tool> <what>: <cause>" when a
  // call fails or does not end within a few seconds; root without an owner fails too.
  // Cost: one or two short child processes.
  virtual base::Result<OutputVolume> GetOutputVolume(
      const std::optional<ConsoleUserInfo>& owner) = 0;
  // Sets what GetOutputVolume reads, for volume.owner; errors as there.
  virtual base::Status SetOutputVolume(const OutputVolume& volume) = 0;

  // Keeps the machine awake, a closed lid included, until the returned hold is
  // destroyed. On linux an inhibitor lock of systemd-logind on "handle-lid-switch"
  // (mode "block") over the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set); the process
  // ending releases it by itself. On macOS the system power setting "SleepDisabled"
  // (root only); because that setting outlives the process, a marker file in
  // `state_dir` records it while it is set (see ClearLeftoverAwakeHold). Errors say
  // what refused: "no system bus: ...", "logind Inhibit: ...", "SleepDisabled: ...".
  // Cost: one bus call of at most a few seconds, or a power-settings write.
  virtual base::Result<std::unique_ptr<AwakeHold>> HoldAwake(const std::string& state_dir) = 0;

  // Undoes a hold that a process which ended without releasing it (a crash, kill -9)
  // left behind in `state_dir`: on macOS, when the marker is there, sets
  // "SleepDisabled" back and removes the marker, true when it did. On linux nothing
  // outlives the process: false. For daemon start, before any hold of its own.
  virtual bool ClearLeftoverAwakeHold(const std::string& state_dir) = 0;

  // The battery's charge, or nullopt when the machine has none or it cannot be read.
  // Cost: a few small file reads (linux) or a power-source query.
  virtual std::optional<BatteryReading> Battery() = 0;

 protected:
  // Whose output a volume call reaches, the same on every host: a root process reaches
  // `owner`'s (none: nobody's, which the backend refuses), any other process its own
  // (reach nullopt). `read` and `write` get IsRoot() and that user; a volume read is
  // then marked as `owner`'s.
  using VolumeRead = std::function<base::Result<OutputVolume>(
      bool is_root, const std::optional<ConsoleUserInfo>& reach)>;
  using VolumeWrite =
      std::function<base::Status(bool is_root, const std::optional<ConsoleUserInfo>& reach)>;
  base::Result<OutputVolume> ReadVolumeOf(const std::optional<ConsoleUserInfo>& owner,
                                          const VolumeRead& read);
  base::Status WriteVolumeOf(const OutputVolume& volume, const VolumeWrite& write);
};

// The process's home directory: $HOME; an error when it is unset or empty. The same on
// every host, so not a question for a Host.
base::Result<std::string> ProcessHome();

}  // namespace platform
