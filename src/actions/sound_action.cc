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
#include "base/subprocess.h"
#include "platform/host.h"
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

// The player takes the path as its only argument, so a name from the configuration
// that begins with "-" would be read as an option; "./" keeps it a path to the same
// file.
std::string playerArgument(const std::string& path) {
  if (!path.empty() && path.front() == '-') return "./" + path;
  return path;
}

}  // namespace

bool isEmbeddedSound(std::string_view name) { return embeddedName(name).has_value(); }

base::Result<SoundFile> extractEmbedded(std::string_view name, std::optional<FileOwner> owner) {
  auto data = sounds::Get(name);
  if (!data) return base::Wrapped(fmt::format("reading embedded sound {}", name), data.error());

  const std::string dir = base::TempDir();
  std::string path = dir + "/korvalen-sound-XXXXXX.wav";
  // mkostemps creates the file with mode 0600 and O_EXCL; close-on-exec keeps the
  // descriptor out of players that other firings start meanwhile.
  base::UniqueFd fd(::mkostemps(path.data(), 4, O_CLOEXEC));
  if (!fd.valid()) {
    return base::Wrapped("creating temp file",
                         base::Error::FromErrno("open", dir + "/korvalen-sound-*.wav", errno));
  }
  if (auto w = base::WriteAll(fd.get(), *data); !w) {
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
  return SoundFile{path, [path] { ::unlink(path.c_str()); }};
}

namespace {

// The file to play for `name` (never empty); see SoundAction::resolve.
base::Result<SoundFile> resolveName(std::string_view name, std::optional<FileOwner> owner) {
  if (name.front() == '/') return SoundFile{std::string(name), nullptr};
  if (auto embedded = embeddedName(name)) return extractEmbedded(*embedded, owner);
  return SoundFile{std::string(name), nullptr};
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

base::Result<SoundFile> SoundAction::resolve(std::optional<FileOwner> owner) const {
  return resolveName(File.empty() ? kDefaultSound : std::string_view(File), owner);
}

base::Status SoundAction::Fire(std::stop_token stop, const core::Event&) const {
  platform::SoundPlayback player = host_->SoundPlayer();
  // Whatever the player starts is killed with it.
  player.spawn.own_process_group = true;
  std::optional<FileOwner> owner;
  if (const auto& as = player.spawn.credentials) owner = FileOwner{as->uid, as->gid};
  if (!player.launcher.empty() && player.listener) {
    owner = FileOwner{player.listener->uid, player.listener->gid};
  }

  std::string_view name = File.empty() ? kDefaultSound : std::string_view(File);
  std::optional<std::string_view> embedded = embeddedName(name);
  // Whether anyone was at the console is the host's answer of the same moment as the
  // player's identity: asked again, a login in between would let root open the file.
  if (!embedded && !owner && host_->IsRoot() && !player.listener) {
    // The player would run as root and open a path a user wrote into the configuration.
    base::log::Warn("sound: nobody at the console, so root plays embedded sounds only",
                    {{"file", std::string(name)}, {"playing", std::string(kDefaultSound)}});
    embedded = kDefaultSound;
    name = kDefaultSound;
  }
  if (!embedded) {
    // A FIFO or a device would hold the player (and a firing slot) for as long as
    // nobody writes to it. What the player may open is still its own rights' business.
    struct stat st{};
    if (::stat(std::string(name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return base::Fail(fmt::format("{}: not a regular file", name));
    }
  }
  auto file = resolveName(name, owner);
  if (!file) return base::Fail(file.error());

  std::optional<base::Duration> length;
  if (embedded) {
    if (auto data = sounds::Get(*embedded)) length = WavLength(*data);
  }
  const base::Duration limit = FiringDeadline(length);
  auto firing = std::make_shared<Firing>();
  std::stop_callback forward(stop, [firing] { firing->ends.request_stop(); });
  auto deadline = clock_->AfterFunc(limit, [firing] {
    firing->overran = true;
    firing->ends.request_stop();
  });

  std::optional<OutputOverride::Hold> loud;
  if (VolumePercent) loud.emplace(OutputOverride::Begin(*host_, *VolumePercent));
  std::vector<std::string> args;
  std::string run = player.program;
  if (!player.launcher.empty()) {
    run = player.launcher.front();
    args.assign(player.launcher.begin() + 1, player.launcher.end());
    args.push_back(player.program);
  }
  args.push_back(playerArgument(file->path));
  base::Status played = base::Run(run, args, player.spawn, firing->ends.get_token());
  deadline->Stop();
  loud.reset();
  if (file->cleanup) file->cleanup();
  if (played) return {};
  // Named as the user knows it ("afplay <file>: ..."), however the host locates it.
  const std::string_view program =
      std::string_view(player.program).substr(player.program.rfind('/') + 1);
  const std::string what = fmt::format("{} {}", program, file->path);
  if (firing->overran && !stop.stop_requested()) {
    return base::Fail(fmt::format("{}: did not end within {} s", what,
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  return base::Wrapped(what, played.error());
}

}  // namespace actions
