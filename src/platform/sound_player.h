// The command-line audio player that plays an alarm sound file.
#pragma once

#include <string>

namespace platform {

// The player's program name, to be run from PATH with the sound file's path as its one
// argument; it exits 0 once the file has played. On macOS "afplay". On linux the first
// of "paplay", "pw-play", "aplay" found on PATH, or "paplay" when none is (so that the
// failure names the usual player). Looks at PATH on every call; thread-safe.
std::string SoundPlayer();

}  // namespace platform
