#include "actions/sound_action.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "actions/output_override.h"
#include "base/ascii.h"
#include "base/dirs.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/read_as_user.h"
#include "base/regular_file.h"
#include "base/subprocess.h"
#include "platform/host.h"
#include "platform/user_credentials.h"
#include "sounds/sounds.h"

namespace actions {

namespace {

constexpr std::string_view kDefaultSound = "alarm_urgent.wav";

// The embedded name that `name` spells in some letter case.
std::optional<std::string_view> embeddedName(std::string_view name) {
  for (auto n : sounds::Names()) {
    if (base::EqualFold(n, name)) return n;
  }
  return std::nullopt;
}

// A new file "korvalen-sound-*.wav" in `dir` holding `bytes`, mode 0600, owned by
// `owner` when given; see extractEmbedded.
base::Result<SoundFile> writeCopy(const std::string& dir, std::string_view bytes,
                                  std::optional<FileOwner> owner) {
  std::string path = dir + "/korvalen-sound-XXXXXX.wav";
  // mkostemps creates the file with mode 0600 and O_EXCL; close-on-exec keeps the
  // descriptor out of players that other firings start meanwhile.
  base::UniqueFd fd(::mkostemps(path.data(), 4, O_CLOEXEC));
  if (!fd.valid()) {
    return base::Wrapped("creating temp file",
                         base::Error::FromErrno("open", dir + "/korvalen-sound-*.wav", errno));
  }
  if (auto w = base::WriteAll(fd.get(), bytes); !w) {
    fd.Reset();
    ::unlink(path.c_str());
    return base::Wrapped("writing temp sound", w.error());
  }
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) < 0) {
    int err = errno;
    fd.Reset();
    ::unlink(path.c_str());
    return base::Wrapped("writing temp sound", base::Error::FromErrno("fchown", path, err));
  }
  fd.Reset();
  return SoundFile{path, [path] { ::unlink(path.c_str()); }, nullptr, path};
}

// `bytes` in sealed memory, as the player is handed them.
base::Result<SoundFile> sealed(std::string_view memfd_name, std::string_view bytes,
                               std::string label) {
  auto mem = platform::SealBytes(memfd_name, bytes);
  if (!mem) return std::unexpected(mem.error());
  auto shared = std::make_shared<const platform::SealedBytes>(std::move(*mem));
  return SoundFile{shared->ChildPath(), nullptr, shared, std::move(label)};
}

// The directory of the daemon's own sounds, made 0755 when missing, opened without
// following a link; it must belong to this process's user and be writable by nobody
// else, or anyone could swap the sounds root plays.
base::Result<base::UniqueFd> openStore(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0755); !st) return std::unexpected(st.error());
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Errno("open", dir);
  struct stat st{};
  if (::fstat(fd.get(), &st) < 0) return base::Errno("stat", dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Fail(fmt::format("{}: owned by another user or writable by others", dir));
  }
  return fd;
}

// `name`'s bytes as the file `name` in the store, 0644, written only when it does not
// already hold them, and replaced whole, so a player never reads a torn sound.
base::Result<std::string> storeEmbedded(int dir_fd, const std::string& dir, std::string_view name,
                                        std::string_view bytes) {
  const std::string path = dir + "/" + std::string(name);
  const std::string file(name);
  auto have = base::ReadRegularAt(dir_fd, file.c_str(), bytes.size(), path);
  if (have && *have == bytes) return path;
  if (auto st = base::ReplaceFileAt(dir_fd, file.c_str(), bytes, {.mode = 0644}, path); !st) {
    return std::unexpected(st.error());
  }
  return path;
}

uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// What the deadline of a firing and the stop of its caller share: the timer may still
// run after Fire has returned, so it holds its own reference.
struct Firing {
  std::stop_source ends;
  std::atomic<bool> overran{false};
};

}  // namespace

// What making the action prepared: the embedded sounds it may play, ready (sealed
// bytes, or files in the store), and the store for a firing's copy of a configured file.
struct SoundAction::Prepared {
  std::map<std::string, SoundFile, std::less<>> embedded;
  std::string store;  // empty: none
};

bool isEmbeddedSound(std::string_view name) { return embeddedName(name).has_value(); }

base::Result<SoundFile> extractEmbedded(std::string_view name, std::optional<FileOwner> owner) {
  auto data = sounds::Get(name);
  if (!data) return base::Wrapped(fmt::format("reading embedded sound {}", name), data.error());
  return writeCopy(base::TempDir(), *data, owner);
}

SoundAction::SoundAction(std::string file, platform::Host& host, base::Clock& clock,
                         OwnerFunc owner, SoundPlacement placement)
    : File(std::move(file)),
      host_(&host),
      clock_(&clock),
      owner_(std::move(owner)),
      placement_(std::move(placement)) {
  auto prepared = std::make_shared<Prepared>();
  std::vector<std::string_view> names = {kDefaultSound};
  if (auto e = embeddedName(File); e && *e != kDefaultSound) names.push_back(*e);
  bool files = !placement_.Sealed;
  for (std::string_view name : names) {
    auto data = sounds::Get(name);
    if (!data || !placement_.Sealed) continue;
    auto mem = sealed(fmt::format("korvalen-{}", name), *data, std::string(name));
    if (mem) {
      prepared->embedded.emplace(name, std::move(*mem));
    } else if (mem.error().Is(platform::kNoSealedMemory)) {
      files = true;
    }
  }
  // A process that is not root has no directory of its own that others cannot fill
  // but its home; it copies to the temporary directory at each firing, as it always has.
  if (files && host.IsRoot()) {
    const std::string dir = placement_.Dir.empty() ? host.DaemonDir() + "/sounds" : placement_.Dir;
    auto store = openStore(dir);
    for (std::string_view name : names) {
      auto data = sounds::Get(name);
      if (!store || !data) break;
      if (auto path = storeEmbedded(store->get(), dir, name, *data); path) {
        prepared->embedded.emplace(name, SoundFile{*path, nullptr, nullptr, *path});
      } else {
        store = std::unexpected(path.error());
      }
    }
    if (store) {
      prepared->store = dir;
    } else {
      base::log::Warn("sound: cannot keep the alarm sounds in the daemon's directory",
                      {{"error", store.error()}});
    }
  }
  prepared_ = std::move(prepared);
}

base::Result<SoundFile> SoundAction::embeddedSound(std::string_view name,
                                                   std::optional<FileOwner> for_player) const {
  if (auto it = prepared_->embedded.find(name); it != prepared_->embedded.end()) {
    return it->second;
  }
  if (placement_.Sealed) {
    auto data = sounds::Get(name);
    if (!data) return base::Wrapped(fmt::format("reading embedded sound {}", name), data.error());
    if (auto mem = sealed(fmt::format("korvalen-{}", name), *data, std::string(name))) return mem;
  }
  return extractEmbedded(name, for_player);
}

base::Result<SoundFile> SoundAction::placeBytes(const std::string& label, std::string_view bytes,
                                                std::optional<FileOwner> for_player) const {
  if (placement_.Sealed) {
    auto mem = sealed("korvalen-sound-file", bytes, label);
    if (mem || !mem.error().Is(platform::kNoSealedMemory)) return mem;
  }
  const std::string& dir = prepared_->store.empty() ? base::TempDir() : prepared_->store;
  return writeCopy(dir, bytes, for_player);
}

std::optional<base::Duration> WavLength(std::string_view b) {
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE" ||
      b.substr(36, 4) != "data") {
    return std::nullopt;
  }
  const uint64_t byte_rate = le32(b, 28);
  if (byte_rate == 0) return std::nullopt;
  const uint64_t data = le32(b, 40);
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(static_cast<double>(data) / static_cast<double>(byte_rate)));
}

base::Duration SoundAction::FiringDeadline(std::optional<base::Duration> length) {
  if (!length) return kMaxFiring;
  return std::min(*length + kFiringMargin, kMaxFiring);
}

base::Status SoundAction::Fire(std::stop_token stop, const core::Event&) const {
  platform::SoundPlayback player = host_->SoundPlayer();
  // Whatever the player starts is killed with it.
  player.spawn.own_process_group = true;
  std::optional<FileOwner> for_player;
  if (const auto& as = player.spawn.credentials) for_player = FileOwner{as->uid, as->gid};
  // A launcher (macOS: launchctl asuser, sudo -u) makes the player the listener.
  if (!player.launcher.empty() && player.listener) {
    for_player = FileOwner{player.listener->uid, player.listener->gid};
  }
  const bool root = host_->IsRoot();
  // Without an owner function, the console user of the same moment as the player's
  // identity: asked again, a login in between would name someone the player was not
  // chosen for.
  const std::optional<platform::ConsoleUserInfo> owner = owner_ ? owner_() : player.listener;

  const std::string name = File.empty() ? std::string(kDefaultSound) : File;
  std::optional<std::string_view> embedded = embeddedName(name);
  base::Result<SoundFile> file = std::unexpected(base::Error());
  std::optional<base::Duration> length;
  if (!embedded) {
    // Read here, never by the player: the player runs as whoever is at the console (a
    // login screen's account cannot read the owner's home), and root's rights must not
    // read a path a user wrote into the configuration.
    base::Result<std::string> data = std::unexpected(base::Error());
    if (root && !owner) {
      data = base::Fail("no owner known whose rights could read it");
    } else {
      std::optional<base::Credentials> as;
      if (root) as = platform::UserCredentials(*owner);
      data = base::ReadFileAs(name, as, kMaxSoundFileBytes);
    }
    if (data) {
      length = WavLength(*data);
      file = placeBytes(name, *data, for_player);
    } else {
      file = std::unexpected(data.error());
    }
    if (!file) {
      base::log::Warn(
          "sound: cannot play the configured file, playing the default sound",
          {{"file", name}, {"error", file.error()}, {"playing", std::string(kDefaultSound)}});
      embedded = kDefaultSound;
      length.reset();
    }
  }
  if (embedded) {
    file = embeddedSound(*embedded, for_player);
    if (auto data = sounds::Get(*embedded)) length = WavLength(*data);
  }
  if (!file) return base::Fail(file.error());
  if (file->sealed) player.spawn.inherit_fds.push_back(file->sealed->fd());

  const base::Duration limit = FiringDeadline(length);
  auto firing = std::make_shared<Firing>();
  std::stop_callback forward(stop, [firing] { firing->ends.request_stop(); });
  auto deadline = clock_->AfterFunc(limit, [firing] {
    firing->overran = true;
    firing->ends.request_stop();
  });

  std::optional<OutputOverride::Hold> loud;
  if (VolumePercent) loud.emplace(OutputOverride::Begin(*host_, *VolumePercent, owner));
  std::vector<std::string> args;
  std::string run = player.program;
  if (!player.launcher.empty()) {
    run = player.launcher.front();
    args.assign(player.launcher.begin() + 1, player.launcher.end());
    args.push_back(player.program);
  }
  args.push_back(file->path);
  base::Status played = base::Run(run, args, player.spawn, firing->ends.get_token());
  deadline->Stop();
  loud.reset();
  if (file->cleanup) file->cleanup();
  if (played) return {};
  // Named as the user knows it ("afplay <file>: ..."), however the host locates it.
  const std::string_view program =
      std::string_view(player.program).substr(player.program.rfind('/') + 1);
  const std::string what = fmt::format("{} {}", program, file->label);
  if (firing->overran && !stop.stop_requested()) {
    return base::Fail(fmt::format("{}: did not end within {} s", what,
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  return base::Wrapped(what, played.error());
}

}  // namespace actions
