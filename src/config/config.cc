/*
 * Holds the settings' whole path between disk and memory. Store finds the directory under the
 * home, opens it once and does its file work relative to that descriptor, so swapping the path
 * afterwards changes nothing. Load reads the text and Decode parses it over the defaults, refuses
 * what Validate rejects and then raises too-small values with sanitize. Save goes the other way
 * through Encode and replaces the file. WriteJson and DecodeInto must name the same keys, or a
 * setting is lost between a save and the next load.
 */
#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "platform/host.h"

namespace config {

Config DefaultConfig() { return Config{}; }

namespace {

constexpr const char* kFileName = "config.json";
// Far above any real configuration; keeps a planted huge file from exhausting memory.
constexpr size_t kMaxFileBytes = 1 << 20;

// The configuration directory, opened. A process that is root, or reads a directory
// another user owns, works where someone else may plant links: it opens the directory
// without following a link in its last component, and config.json must be a regular file
// with no other link (`guarded`). A user reading their own directory follows links, so
// dotfiles kept as links work; they can show that user only what it could read anyway.
struct ConfigDir {
  base::UniqueFd fd;
  bool guarded = true;
};

// Tries the relaxed open first, and only for a process not running as root. If that open fails or
// the directory belongs to someone else, the descriptor is closed at the end of the block and the
// guarded open decides the result, including the error the caller sees.
base::Result<ConfigDir> OpenDir(const std::string& dir, bool as_root) {
  if (!as_root) {
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // Ownership is read from the open descriptor, not from the path, so the directory checked is
    // the one that gets used.
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) {
      return ConfigDir{std::move(fd), false};
    }
  }
  // O_NOFOLLOW covers only the last component; links earlier in the path are still followed.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Errno("open", dir);
  return ConfigDir{std::move(fd), true};
}

void WriteSound(base::json::Writer& w, const SoundConfig& s) {
  w.BeginObject().Field("enabled", s.Enabled).Field("file", s.File);
  // Added settings stay out of the file at their defaults, so a default file is the
  // same byte for byte as before they existed.
  const SoundConfig defaults;
  if (s.OverrideMute != defaults.OverrideMute) w.Field("override_mute", s.OverrideMute);
  if (s.VolumePercent != defaults.VolumePercent) w.Field("volume_percent", s.VolumePercent);
  w.EndObject();
}

}  // namespace

// The home is looked up on each Dir call, not at construction, so a failed lookup surfaces from
// the method that needed the directory.
Store::Store()
    : Store([]() -> base::Result<std::string> {
        auto home = platform::ProcessHome();
        if (!home) return base::Wrapped("resolving home directory", home.error());
        return *home;
      }) {}

Store::Store(HomeFunc home, FixOwnershipFunc fix, bool as_root)
    : home_(std::move(home)), fix_(std::move(fix)), as_root_(as_root) {}

base::Result<std::string> Store::Dir() const {
  auto home = home_();
  if (!home) return std::unexpected(home.error());
  std::string h = *home;
  // Drops one trailing slash, so "/home/u/" gives "/home/u/.korvalen". A bare "/" is kept here and
  // turned into an empty prefix below, which gives "/.korvalen" without a double slash.
  if (h.size() > 1 && h.back() == '/') h.pop_back();
  return (h == "/" ? "" : h) + "/.korvalen";
}

base::Result<std::string> Store::Path() const {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/" + kFileName;
}

// The process's own home wins unless its lookup failed or it equals root_home; then owner_home is
// asked, if there is one. When the owner's home cannot be found either, the result falls back to
// the process's home, even root's, and is an error only if that lookup failed too.
base::Result<std::string> ResolveHome(std::string_view root_home,
                                      const Store::HomeFunc& owner_home) {
  auto home = platform::ProcessHome();
  if ((!home || *home == root_home) && owner_home) {
    if (auto owner = owner_home()) return *owner;
  }
  if (!home) return base::Wrapped("resolving home directory", home.error());
  return *home;
}

// Raises values that are too low to the nearest accepted one instead of refusing the file: a
// cooldown of 50 ms becomes 100, and a negative heartbeat becomes 0. Upper ends are left alone.
void sanitize(Config& c) {
  if (c.Sensitivity < 0.001) c.Sensitivity = 0.001;
  if (c.CooldownMs < 100) c.CooldownMs = 100;
  if (c.Incident.TimeoutMs < 1000) c.Incident.TimeoutMs = 1000;
  if (c.Notify.HeartbeatMinutes < 0) c.Notify.HeartbeatMinutes = 0;
}

void WriteJson(base::json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Field("sensitivity", c.Sensitivity);
  w.Field("only_when_locked", c.OnlyWhenLocked);
  w.Field("cooldown_ms", c.CooldownMs);
  // An empty profile is left out, not written as an empty string.
  if (!c.Profile.empty()) w.Field("profile", c.Profile);

  const ActionsConfig& a = c.Actions;
  w.Key("actions").BeginObject();
  w.Key("sound");
  WriteSound(w, a.Sound);
  w.Key("pushover").BeginObject();
  w.Field("enabled", a.Pushover.Enabled).Field("app_token", a.Pushover.AppToken);
  w.Field("user_key", a.Pushover.UserKey).EndObject();
  w.Key("ntfy").BeginObject();
  w.Field("enabled", a.Ntfy.Enabled).Field("topic", a.Ntfy.Topic);
  w.Field("server", a.Ntfy.Server).EndObject();
  w.Key("webhook").BeginObject();
  w.Field("enabled", a.Webhook.Enabled).Field("url", a.Webhook.URL);
  w.Field("secret", a.Webhook.Secret).EndObject();
  w.EndObject();

  const TriggersConfig& t = c.Triggers;
  w.Key("triggers").BeginObject();
  w.Key("motion").BeginObject().Field("enabled", t.Motion.Enabled).EndObject();
  w.Key("power").BeginObject().Field("enabled", t.Power.Enabled).EndObject();
  w.Key("lid").BeginObject().Field("enabled", t.Lid.Enabled);
  w.Field("only_when_locked", t.Lid.OnlyWhenLocked).EndObject();
  w.Key("usb").BeginObject().Field("enabled", t.USB.Enabled);
  w.Key("known_devices").StringList(t.USB.KnownDevices).EndObject();
  w.Key("login_audit").BeginObject().Field("enabled", t.LoginAudit.Enabled).EndObject();
  w.EndObject();

  w.Key("capture").BeginObject();
  w.Field("photo", c.Capture.Photo).Field("screenshot", c.Capture.Screenshot);
  w.Field("location", c.Capture.Location).EndObject();

  w.Key("incident").BeginObject();
  w.Field("close_on_timeout", c.Incident.CloseOnTimeout);
  w.Field("timeout_ms", c.Incident.TimeoutMs);
  w.Field("close_on_ack", c.Incident.CloseOnAck).EndObject();

  // Written only when some notify setting differs from its default; one change brings in both
  // fields.
  if (c.Notify != NotifyConfig{}) {
    w.Key("notify").BeginObject();
    w.Field("heartbeat_minutes", c.Notify.HeartbeatMinutes);
    w.Field("every_event", c.Notify.EveryEvent).EndObject();
  }
  // Files, clients and older builds that know nothing of it see nothing of it until
  // the user changes it.
  if (c.KeepAwake != KeepAwakeConfig{}) {
    w.Key("keep_awake").BeginObject();
    w.Field("enabled", c.KeepAwake.Enabled).Field("max_minutes", c.KeepAwake.MaxMinutes);
    w.Field("battery_floor_percent", c.KeepAwake.BatteryFloorPercent).EndObject();
  }
  w.EndObject();
}

// Refuses a value instead of correcting it, and stops at the first one found. The message carries
// the JSON key path, so the user can find the setting in the file.
base::Status Validate(const Config& c) {
  const KeepAwakeConfig& k = c.KeepAwake;
  // A NaN passes neither comparison, so it is refused by the negated one.
  if (!(k.MaxMinutes >= 0)) {
    return base::Fail(
        fmt::format("keep_awake.max_minutes must not be negative (got {})", k.MaxMinutes));
  }
  // Both ends are allowed: 0 and 100 pass, -1 and 101 do not.
  if (k.BatteryFloorPercent < 0 || k.BatteryFloorPercent > 100) {
    return base::Fail(
        fmt::format("keep_awake.battery_floor_percent must be between 0 and 100 (got {})",
                    k.BatteryFloorPercent));
  }
  if (int64_t v = c.Actions.Sound.VolumePercent; v < 0 || v > 100) {
    return base::Fail(
        fmt::format("actions.sound.volume_percent must be between 0 and 100 (got {})", v));
  }
  return {};
}

std::string Encode(const Config& c, int indent) {
  base::json::Writer w(indent);
  WriteJson(w, c);
  return w.Take();
}

// Values go straight into c as they are read, so c may be partly changed when the status is an
// error. Decode therefore works on a local copy that it discards on failure. The status is taken
// once, from the outer reader, after all sections have been visited.
base::Status DecodeInto(const nlohmann::json& v, Config& c) {
  using base::json::ObjectReader;
  ObjectReader r(v, "Config");
  r.Read("sensitivity", c.Sensitivity)
      .Read("only_when_locked", c.OnlyWhenLocked)
      .Read("cooldown_ms", c.CooldownMs)
      .Read("profile", c.Profile);
  r.Object("actions", "ActionsConfig", [&](ObjectReader& a) {
    a.Object("sound", "SoundConfig", [&](ObjectReader& s) {
      s.Read("enabled", c.Actions.Sound.Enabled)
          .Read("file", c.Actions.Sound.File)
          .Read("override_mute", c.Actions.Sound.OverrideMute)
          .Read("volume_percent", c.Actions.Sound.VolumePercent);
    });
    a.Object("pushover", "PushoverConfig", [&](ObjectReader& p) {
      p.Read("enabled", c.Actions.Pushover.Enabled)
          .Read("app_token", c.Actions.Pushover.AppToken)
          .Read("user_key", c.Actions.Pushover.UserKey);
    });
    a.Object("ntfy", "NtfyConfig", [&](ObjectReader& n) {
      n.Read("enabled", c.Actions.Ntfy.Enabled)
          .Read("topic", c.Actions.Ntfy.Topic)
          .Read("server", c.Actions.Ntfy.Server);
    });
    a.Object("webhook", "WebhookConfig", [&](ObjectReader& h) {
      h.Read("enabled", c.Actions.Webhook.Enabled)
          .Read("url", c.Actions.Webhook.URL)
          .Read("secret", c.Actions.Webhook.Secret);
    });
  });
  r.Object("triggers", "TriggersConfig", [&](ObjectReader& t) {
    t.Object("motion", "TriggerToggle",
             [&](ObjectReader& x) { x.Read("enabled", c.Triggers.Motion.Enabled); });
    t.Object("power", "TriggerToggle",
             [&](ObjectReader& x) { x.Read("enabled", c.Triggers.Power.Enabled); });
    t.Object("lid", "LidTriggerConfig", [&](ObjectReader& x) {
      x.Read("enabled", c.Triggers.Lid.Enabled)
          .Read("only_when_locked", c.Triggers.Lid.OnlyWhenLocked);
    });
    t.Object("usb", "USBTriggerConfig", [&](ObjectReader& x) {
      x.Read("enabled", c.Triggers.USB.Enabled).Read("known_devices", c.Triggers.USB.KnownDevices);
    });
    t.Object("login_audit", "TriggerToggle",
             [&](ObjectReader& x) { x.Read("enabled", c.Triggers.LoginAudit.Enabled); });
  });
  r.Object("capture", "CaptureConfig", [&](ObjectReader& x) {
    x.Read("photo", c.Capture.Photo)
        .Read("screenshot", c.Capture.Screenshot)
        .Read("location", c.Capture.Location);
  });
  r.Object("incident", "IncidentConfig", [&](ObjectReader& x) {
    x.Read("close_on_timeout", c.Incident.CloseOnTimeout)
        .Read("timeout_ms", c.Incident.TimeoutMs)
        .Read("close_on_ack", c.Incident.CloseOnAck);
  });
  r.Object("notify", "NotifyConfig", [&](ObjectReader& x) {
    x.Read("heartbeat_minutes", c.Notify.HeartbeatMinutes).Read("every_event", c.Notify.EveryEvent);
  });
  r.Object("keep_awake", "KeepAwakeConfig", [&](ObjectReader& x) {
    x.Read("enabled", c.KeepAwake.Enabled)
        .Read("max_minutes", c.KeepAwake.MaxMinutes)
        .Read("battery_floor_percent", c.KeepAwake.BatteryFloorPercent);
  });
  return r.status();
}

// A missing directory or a missing file means the defaults, not an error. Other failures are
// returned, so an unreadable configuration is not mistaken for an absent one.
base::Result<Config> Store::Load() const {
  Config c = DefaultConfig();
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  std::string path = *dir + "/" + kFileName;

  auto dfd = OpenDir(*dir, as_root_);
  if (!dfd) {
    // Where the directory itself is a link, the guarded open fails with a different code than
    // ENOENT, so that case is an error and does not quietly yield the defaults.
    if (dfd.error().errnum() == ENOENT) return c;
    return std::unexpected(dfd.error());
  }
  // Read relative to the opened directory; path is passed as well because the call itself has only
  // a descriptor and a bare name. The last argument is true only for a user's own directory.
  auto text = base::ReadRegularAt(dfd->fd.get(), kFileName, kMaxFileBytes, path, !dfd->guarded);
  if (!text) {
    if (text.error().errnum() == ENOENT) return c;
    return std::unexpected(text.error());
  }
  return Decode(*text, path);
}

base::Result<Config> Decode(std::string_view text, const std::string& path) {
  Config c = DefaultConfig();
  auto json = base::json::Parse(text);
  if (!json) return std::unexpected(json.error());
  if (auto st = DecodeInto(*json, c); !st) return std::unexpected(st.error());
  // Validation comes before sanitize, and only its errors get the path in front here. A volume of
  // 150 fails the whole load, while a cooldown of 50 passes and is raised to 100 on the next line.
  if (auto st = Validate(c); !st) return base::Wrapped(path, st.error());
  sanitize(c);
  return c;
}

// The values are written as given: a volume of 150 would be stored and then refused by the next
// Load, so run Validate first.
base::Status Store::Save(const Config& c) const {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  // OpenDir does not create anything, so the directory has to exist before it is called. A new one
  // is private to its owner.
  if (auto st = base::MakeDirs(*dir, 0700); !st) return st;
  auto dfd = OpenDir(*dir, as_root_);
  if (!dfd) return std::unexpected(dfd.error());
  std::string path = *dir + "/" + kFileName;
  std::string bytes = Encode(c, 2) + "\n";

  // A crash or a full disk leaves the old file or the new one, never a torn one. The
  // new file keeps the mode and owner of the one it replaces, never looking through a
  // link and never copying them from a hard link to a file elsewhere.
  base::ReplaceMode mode{.mode = 0600, .keep_mode = true, .keep_owner = as_root_};
  if (auto st = base::ReplaceFileAt(dfd->fd.get(), kFileName, bytes, mode, path); !st) return st;

  // The new file is already in place at this point, so a failed ownership fix is only logged and
  // the save still counts as done.
  if (fix_) {
    if (auto st = fix_(*dir); !st) {
      base::log::Debug("could not fix config directory ownership", {{"error", st.error()}});
    }
  }
  return {};
}

// Clears temporary files that an interrupted save may have left beside config.json. It works in
// two passes, first collecting names and then removing, so the directory does not change under the
// listing. A directory that does not exist has nothing to clear and is a success.
base::Status Store::RemoveStaleTemporaries() const {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  auto dfd = OpenDir(*dir, as_root_);
  if (!dfd) {
    if (dfd.error().errnum() == ENOENT) return {};
    return std::unexpected(dfd.error());
  }
  // The listing runs on its own descriptor; removals go through the checked one.
  int listing_fd = ::dup(dfd->fd.get());
  if (listing_fd < 0) return base::Errno("open", *dir);
  // On success the stream owns listing_fd and closedir closes it, which is why it gets a
  // duplicate: dfd must stay open for the removals. On failure the duplicate is still ours to
  // close.
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(listing_fd);
    return std::unexpected(base::Error::FromErrno("open", *dir, e));
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (!base::IsTempNameFor(name, kFileName)) continue;
    // Copied, because name points into the dirent, which the next readdir may overwrite.
    stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : stale) {
    struct stat st;
    // Looks at the entry itself without following a link. Links, directories and entries that have
    // vanished since the listing are skipped, even when the name matches.
    if (::fstatat(dfd->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    // A file that cannot be removed is passed over without an error, and the remaining names are
    // still tried.
    if (::unlinkat(dfd->fd.get(), name.c_str(), 0) == 0) {
      base::log::Debug("removed stale temporary config file", {{"path", *dir + "/" + name}});
    }
  }
  return {};
}

// Lays only the flags that were given over c, which is a copy, so the caller's configuration stays
// as it was. An override of false or 0 still counts as given, since the test is on the optional
// and not on its value. No limits are applied here: a cooldown override of 50 stays 50.
Config MergeFlags(Config c, const Overrides& o) {
  if (o.Sensitivity) c.Sensitivity = *o.Sensitivity;
  if (o.OnlyWhenLocked) c.OnlyWhenLocked = *o.OnlyWhenLocked;
  if (o.CooldownMs) c.CooldownMs = *o.CooldownMs;
  if (o.SoundEnabled) c.Actions.Sound.Enabled = *o.SoundEnabled;
  if (o.SoundFile) c.Actions.Sound.File = *o.SoundFile;
  return c;
}

}  // namespace config
