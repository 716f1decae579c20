// The alarm sounds compiled into the executable: three WAV files, 44.1 kHz mono 16-bit
// PCM, each a canonical 44-byte header ("RIFF", "fmt " of 16 bytes, "data") followed by
// the samples.
//
//   alarm_urgent.wav  264644 bytes  3.0 s  two tones alternating (the default sound)
//   alarm_siren.wav   264644 bytes  3.0 s  a rising and falling siren
//   alarm_beep.wav    176444 bytes  2.0 s  a plain repeated beep
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sounds {

// The names of the embedded sounds, in the order above.
std::span<const std::string_view> Names();

// The bytes of the embedded file named exactly `name` (letter case counts); they live
// as long as the program. Error "open <name>: file does not exist" for any other name.
base::Result<std::string_view> Get(std::string_view name);

}  // namespace sounds
