#include "actions/sound_action.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "actions/output_override.h"
#include "base/ascii.h"
#include "base/dirs.h"
#include "base/fd.h"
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

base::Result<SoundFile> SoundAction::resolve(std::optional<FileOwner> owner) const {
  std::string_view name = File.empty() ? kDefaultSound : std::string_view(File);
  if (name.front() == '/') return SoundFile{std::string(name), nullptr};
  if (auto embedded = embeddedName(name)) return extractEmbedded(*embedded, owner);
  return SoundFile{std::string(name), nullptr};
}

base::Status SoundAction::Fire(std::stop_token stop, const core::Event&) const {
  const platform::SoundPlayback player = host_->SoundPlayer();
  std::optional<FileOwner> owner;
  if (const auto& as = player.spawn.credentials) owner = FileOwner{as->uid, as->gid};
  auto file = resolve(owner);
  if (!file) return base::Fail(file.error());
  std::optional<OutputOverride::Hold> loud;
  if (VolumePercent) loud.emplace(OutputOverride::Begin(*host_, *VolumePercent));
  base::Status played = base::Run(player.program, {playerArgument(file->path)}, player.spawn, stop);
  loud.reset();
  if (file->cleanup) file->cleanup();
  if (!played)
    return base::Wrapped(fmt::format("{} {}", player.program, file->path), played.error());
  return {};
}

}  // namespace actions
