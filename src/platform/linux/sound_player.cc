#include "platform/linux/sound_player.h"

#include <unistd.h>

#include <initializer_list>

#include <fmt/format.h>

#include "platform/linux/host.h"
#include "platform/user_credentials.h"

namespace platform {
namespace {

// The first of `names` on PATH, else the first name (whose start then fails, naming it).
std::string firstOnPath(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (base::LookPath(name)) return name;
  }
  return *names.begin();
}

// PulseAudio's and PipeWire's players go through the sound server the desktop uses;
// aplay talks to ALSA directly and may find the device busy, so it comes last.
std::string sessionPlayer() { return firstOnPath({"paplay", "pw-play", "aplay"}); }

// Root with nobody at the console has no session whose sound server it could reach:
// aplay plays on the device itself. Without it, a sound server running system-wide (or
// one that answers root) is the remaining chance, in the usual order.
std::string playerWithoutSession() { return firstOnPath({"aplay", "paplay", "pw-play"}); }

}  // namespace

std::vector<std::string> LinuxPlayerEnvironment(const ConsoleUserInfo& user) {
  auto home = LinuxHost().UserHome(user.name);
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + (home ? *home : std::string("/")),
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      fmt::format("XDG_RUNTIME_DIR=/run/user/{}", user.uid),
  };
}

SoundPlayback LinuxSoundPlayback(bool is_root, const std::optional<ConsoleUserInfo>& user) {
  if (!is_root) return {sessionPlayer(), {}};
  if (!user) return {playerWithoutSession(), {}};
  SoundPlayback p{sessionPlayer(), {}, user};
  p.spawn.credentials = UserCredentials(*user);
  p.spawn.env = LinuxPlayerEnvironment(*user);
  return p;
}

}  // namespace platform
