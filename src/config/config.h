// The configuration record, its defaults and lower bounds, and the file it lives in:
// ~/.korvalen/config.json of the guard's owner (a user's own, for a process that is not
// root).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace config {

struct SoundConfig {
  bool Enabled = false;
  std::string File;  // an embedded sound's name or a file path
  // While the alarm plays, unmute the user's output and hold it at VolumePercent
  // (0..100). Each is left out of the file while at its default.
  bool OverrideMute = false;
  int64_t VolumePercent = 100;
  bool operator==(const SoundConfig&) const = default;
};
struct PushoverConfig {
  bool Enabled = false;
  std::string AppToken;
  std::string UserKey;
  bool operator==(const PushoverConfig&) const = default;
};
struct NtfyConfig {
  bool Enabled = false;
  std::string Topic;
  std::string Server = "https://ntfy.sh";
  bool operator==(const NtfyConfig&) const = default;
};
struct WebhookConfig {
  bool Enabled = false;
  std::string URL;
  std::string Secret;
  bool operator==(const WebhookConfig&) const = default;
};
struct ActionsConfig {
  SoundConfig Sound;
  PushoverConfig Pushover;
  NtfyConfig Ntfy;
  WebhookConfig Webhook;
  bool operator==(const ActionsConfig&) const = default;
};

struct TriggerToggle {
  bool Enabled = true;
  bool operator==(const TriggerToggle&) const = default;
};
struct LidTriggerConfig {
  bool Enabled = true;
  bool OnlyWhenLocked = true;
  bool operator==(const LidTriggerConfig&) const = default;
};
struct USBTriggerConfig {
  bool Enabled = true;
  std::optional<std::vector<std::string>> KnownDevices;  // absent is written as null
  bool operator==(const USBTriggerConfig&) const = default;
};
struct TriggersConfig {
  TriggerToggle Motion;
  TriggerToggle Power;
  LidTriggerConfig Lid;
  USBTriggerConfig USB;
  TriggerToggle LoginAudit{false};
  bool operator==(const TriggersConfig&) const = default;
};

struct CaptureConfig {
  bool Photo = true;
  bool Screenshot = true;
  bool Location = true;
  bool operator==(const CaptureConfig&) const = default;
};

struct IncidentConfig {
  bool CloseOnTimeout = true;
  int64_t TimeoutMs = 60000;
  bool CloseOnAck = true;
  bool operator==(const IncidentConfig&) const = default;
};

// The settings of `korvalen notify`, the companion that delivers alerts to the channels
// above. Left out of the file while at their defaults, so a default file is unchanged.
struct NotifyConfig {
  int64_t HeartbeatMinutes = 0;  // a "still guarding" message every N minutes; 0 is off
  bool EveryEvent = false;       // also a message for each trigger event outside an incident
  bool operator==(const NotifyConfig&) const = default;
};

// Keeping the machine awake while armed, so that closing the lid does not suspend it
// and end the guard. Off by default; left out of the file while at its defaults. Both
// limits are on by default: while macOS's "SleepDisabled" is set, the kernel refuses
// even a low-battery or thermal emergency sleep (xnu IOPMrootDomain.cpp ~7499, before
// the emergency checks at ~7522).
struct KeepAwakeConfig {
  bool Enabled = false;
  // The longest time one arming keeps the machine awake; 0 means no limit. Minutes,
  // fractions allowed.
  double MaxMinutes = 120;
  // Below this charge, on battery, the machine may sleep again; 0 turns the check off.
  int64_t BatteryFloorPercent = 15;
  bool operator==(const KeepAwakeConfig&) const = default;
};

struct Config {
  double Sensitivity = 0.05;
  bool OnlyWhenLocked = true;
  int64_t CooldownMs = 2000;
  std::string Profile = "default";  // left out of the file when empty
  ActionsConfig Actions;
  TriggersConfig Triggers;
  CaptureConfig Capture;
  IncidentConfig Incident;
  NotifyConfig Notify;        // "notify", left out of the file while at its defaults
  KeepAwakeConfig KeepAwake;  // "keep_awake", left out of the file while at its defaults

  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// Where a configuration lives: <home>/.korvalen/config.json of one user, and how the
// files a root process makes there are handed to that user. A store is a value its
// owner passes to whatever reads or writes the configuration; nothing about it is
// process-wide. The home is asked afresh on every call, so the owner of a store may
// follow a changing user through its HomeFunc. Thread-safe when its functions are.
class Store {
 public:
  using HomeFunc = std::function<base::Result<std::string>()>;
  using FixOwnershipFunc = std::function<base::Status(const std::string& dir)>;

  // The process's own configuration, in $HOME ("resolving home directory: $HOME is not
  // defined" when unset); nothing is handed over.
  Store();
  // `home` yields the home (its error is returned as it is); `fix` hands the directory
  // and the files kept in it to their user after a save (empty: nothing to hand over).
  // `as_root`: the process works where another user may plant links (see Load).
  explicit Store(HomeFunc home, FixOwnershipFunc fix = {}, bool as_root = ::geteuid() == 0);

  // The home joined with ".korvalen".
  base::Result<std::string> Dir() const;
  // Dir() joined with "config.json".
  base::Result<std::string> Path() const;

  // Reads the file over the defaults and applies the lower bounds. A missing file gives
  // the defaults. The file must be a regular file with one link, never read through a
  // symbolic link, and at most 1 MiB ("read <path>: file is larger than the 1 MiB
  // limit").
  base::Result<Config> Load() const;

  // Writes the whole record. The file is replaced atomically (temporary file, fsync,
  // rename), keeping the old file's owner and mode without setuid, setgid or sticky
  // bits; new files get 0600 in a 0700 directory. Then hands the directory over.
  base::Status Save(const Config& c) const;

  // Removes the temporary files that a Save cut short (a crash, kill -9) left in the
  // directory: regular files named exactly as Save names them; anything else, a
  // symbolic link included, is left alone. For daemon start, when no Save of its own is
  // under way.
  base::Status RemoveStaleTemporaries() const;

 private:
  HomeFunc home_;
  FixOwnershipFunc fix_;
  bool as_root_;
};

// The home whose configuration a command uses: $HOME, unless it is unset or
// `root_home` (a command run with sudo); then the guard owner's, as `owner_home`
// answers, and when that fails $HOME as it is. Error: "resolving home directory: ...".
base::Result<std::string> ResolveHome(std::string_view root_home,
                                      const Store::HomeFunc& owner_home);

// The watch command's flag overrides; each is present only when its flag was given.
struct Overrides {
  std::optional<double> Sensitivity;
  std::optional<bool> OnlyWhenLocked;
  std::optional<int64_t> CooldownMs;
  std::optional<bool> SoundEnabled;
  std::optional<std::string> SoundFile;
};
// A copy of c with the overrides applied; no lower bounds.
Config MergeFlags(Config c, const Overrides& o);

// The lower bounds: sensitivity 0.001, cooldown 100 ms, incident timeout 1000 ms,
// notify heartbeat 0 (off).
void sanitize(Config& c);

// The values no bound can stand in for, each error naming its key:
// "keep_awake.max_minutes must not be negative (got -1)",
// "keep_awake.battery_floor_percent must be between 0 and 100 (got 101)",
// "actions.sound.volume_percent must be between 0 and 100 (got 101)".
base::Status Validate(const Config& c);

// A configuration file's text decoded over the defaults, validated and bounded as Load
// does; errors name `path`.
base::Result<Config> Decode(std::string_view text, const std::string& path);

// The record as JSON, keys in declaration order ("profile" left out when empty,
// "notify" and "keep_awake" while at their defaults).
void WriteJson(base::json::Writer& w, const Config& c);
std::string Encode(const Config& c, int indent);
// Decodes a JSON value over c with the file's rules (case-insensitive keys, unknown keys
// ignored, wrong types an error, null keeps a value and clears the device list).
base::Status DecodeInto(const nlohmann::json& v, Config& c);

}  // namespace config
