#include "platform/linux/sound_player.h"

#include <grp.h>
#include <unistd.h>

#include <initializer_list>

#include <fmt/format.h>

#include "platform/linux/console_user.h"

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

// The user's groups as the login would set them; the primary group alone when the
// group database cannot say.
std::vector<gid_t> groupsOf(const ConsoleUserInfo& user) {
  int n = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    int asked = n;
#ifdef __APPLE__
    int rc = ::getgrouplist(user.name.c_str(), static_cast<int>(user.gid),
                            reinterpret_cast<int*>(groups.data()), &n);
#else
    int rc = ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n);
#endif
    if (rc >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    n = n > asked ? n : asked * 4;  // glibc reports the size it needs, macOS does not
  }
  return {user.gid};
}

}  // namespace

std::vector<std::string> LinuxPlayerEnvironment(const ConsoleUserInfo& user) {
  auto home = LinuxUserHome(user.name);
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
  p.spawn.credentials = base::Credentials{user->uid, user->gid, groupsOf(*user)};
  p.spawn.env = LinuxPlayerEnvironment(*user);
  return p;
}

}  // namespace platform
