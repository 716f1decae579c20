#include "platform/sound_player.h"

#include "base/subprocess.h"

namespace platform {

std::string SoundPlayer() {
#ifdef __APPLE__
  return "afplay";
#else
  // PulseAudio's and PipeWire's players go through the sound server the desktop uses;
  // aplay talks to ALSA directly and may find the device busy, so it comes last.
  for (const char* name : {"paplay", "pw-play", "aplay"}) {
    if (base::LookPath(name)) return name;
  }
  return "paplay";
#endif
}

}  // namespace platform
