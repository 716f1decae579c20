// The alarm player on macOS: afplay, by absolute path, so that nothing on PATH (a root
// daemon's PATH included) stands in for it.
//
// A root daemon plays it as the console user, in that user's bootstrap namespace, the
// way the output volume is set (platform/darwin/output_volume.h): the default output
// device is a per-user setting, so root's own player could play on root's default
// device (the internal speaker) at that device's volume, while the user listens on
// headphones, a Bluetooth speaker or a display whose volume the guard raised.
#pragma once

#include <optional>

#include "platform/host.h"

namespace platform {

// "/usr/bin/afplay". Not root, or root with nobody at the console: run as the process
// is. Root with a console user: started by "/bin/launchctl asuser <uid> /usr/bin/sudo
// -u <name>", with that user as the listener.
SoundPlayback DarwinSoundPlayback(bool is_root, const std::optional<ConsoleUserInfo>& user);

}  // namespace platform
