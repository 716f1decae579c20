// The alarm player on linux. The desktop's sound server (PipeWire or PulseAudio) lives
// in the console user's session, which root cannot reach, so a root daemon plays as
// that user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace platform {

// Not root: the first of "paplay", "pw-play", "aplay" on PATH ("paplay" when none is),
// run as the process is. Root with a console user: the same choice, run as that user
// (its uid, gid and supplementary groups) with LinuxPlayerEnvironment. Root with
// nobody at the console: "aplay", which needs no session, run as the process is.
SoundPlayback LinuxSoundPlayback(bool is_root, const std::optional<ConsoleUserInfo>& user);

// The whole environment of a player run for `user`, nothing inherited from root's:
// PATH=/usr/local/bin:/usr/bin:/bin, HOME (the user's home, "/" when unknown), USER,
// LOGNAME, and XDG_RUNTIME_DIR=/run/user/<uid>, where the session's sound server has
// its socket.
std::vector<std::string> LinuxPlayerEnvironment(const ConsoleUserInfo& user);

}  // namespace platform
