// The output volume on linux: pactl against the console user's sound server (PulseAudio,
// or PipeWire's Pulse server), run as the alarm player is run, on @DEFAULT_SINK@.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/subprocess.h"
#include "platform/host.h"

namespace platform {

// How to run pactl: as the process is when not root; as root, as `user` (the owner of the
// output) with the player's credentials and environment (LinuxSoundPlayback), since the
// sound server lives in that user's session. Errors: kNoVolumeControl wrapped as "no
// output volume control: pactl not found on PATH"; "no owner whose sound server to
// reach" for root without a user.
base::Result<base::SpawnOptions> LinuxVolumeSpawn(bool is_root,
                                                  const std::optional<ConsoleUserInfo>& user);

// `pactl get-sink-volume` and `get-sink-mute` on @DEFAULT_SINK@, run as `as` says.
base::Result<OutputVolume> LinuxGetOutputVolume(const base::SpawnOptions& as);
// `pactl set-sink-volume` (raw per-channel values, so a volume read is restored exactly)
// and `set-sink-mute` on @DEFAULT_SINK@.
base::Status LinuxSetOutputVolume(const base::SpawnOptions& as, const OutputVolume& volume);

// The channel volumes in the output of `pactl get-sink-volume`
// ("Volume: front-left: 6553 /  10% / -60.00 dB,   front-right: ..."), as fractions of
// 65536 (PulseAudio's 100 %); an error naming the text when it holds none.
base::Result<std::vector<double>> ParsePactlVolume(std::string_view text);
// "Mute: yes" or "Mute: no"; anything else is an error naming the text.
base::Result<bool> ParsePactlMute(std::string_view text);

}  // namespace platform
