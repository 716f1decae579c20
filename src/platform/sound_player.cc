/*
 * Picks the player by platform at compile time; off macOS, only a root process looks up the
 * console user.
 */
#include "platform/sound_player.h"

#ifndef __APPLE__
#include "platform/linux/sound_player.h"
#include "platform/platform.h"
#endif

namespace platform {

SoundPlayback SoundPlayer() {
#ifdef __APPLE__
  return {"afplay", {}};
#else
  const bool root = IsRoot();
  return LinuxSoundPlayback(root, root ? GetConsoleUser() : std::nullopt);
#endif
}

}  // namespace platform
