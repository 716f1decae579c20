// The command-line audio player that plays an alarm sound file.
#pragma once

#include <string>

#include "base/subprocess.h"

namespace platform {

// How to run the player: its program name, to be run from PATH with the sound file's
// path as its one argument (it exits 0 once the file has played), and how to spawn it.
// When spawn.credentials is set the player runs as that user, who must be able to read
// the file it is given.
struct SoundPlayback {
  std::string program;
  base::SpawnOptions spawn;
};

// On macOS "afplay", run as the process is. On linux the first of "paplay", "pw-play",
// "aplay" found on PATH, or "paplay" when none is (so that the failure names the usual
// player); a root process plays for the console user, as that user (see
// LinuxSoundPlayback), or with "aplay" when nobody is at the console. Looks at PATH and
// the console on every call; thread-safe.
SoundPlayback SoundPlayer();

}  // namespace platform
