/*
 * Builds the command that plays a sound, adding a launcher and a listener only for root with a
 * known console user.
 */
#include "platform/darwin/sound_player.h"

#include <string>

namespace platform {

SoundPlayback DarwinSoundPlayback(bool is_root, const std::optional<ConsoleUserInfo>& user) {
  SoundPlayback p{.program = "/usr/bin/afplay"};
  if (!is_root || !user) return p;
  p.listener = user;
  p.launcher = {"/bin/launchctl", "asuser", std::to_string(user->uid),
                "/usr/bin/sudo",  "-u",     user->name};
  return p;
}

}  // namespace platform
