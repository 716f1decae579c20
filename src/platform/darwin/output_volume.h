// The output volume on macOS, through osascript's `get volume settings` and `set volume`
// run as the console user.
//
// Why not CoreAudio in the daemon: the default output device is a per-user preference
// that the HAL caches per effective uid, so a root daemon asking for the default device
// may be given root's rather than the console user's (a root audio daemon has been seen
// playing through the internal speaker while the user listened elsewhere). Running the
// query as the user, in the user's bootstrap namespace (`launchctl asuser <uid> sudo -u
// <user>`), asks on the user's behalf; osascript is Apple's own tool for it, so no helper
// of ours has to be installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/host.h"

namespace platform {

// The program and arguments that run `script` with osascript for the console user:
// "osascript -e <script>" when not root; as root "launchctl asuser <uid> sudo -u <name>
// osascript -e <script>". Root with nobody at the console: "no console user whose output
// to reach".
struct DarwinScriptCommand {
  std::string program;
  std::vector<std::string> args;
};
base::Result<DarwinScriptCommand> DarwinVolumeCommand(bool is_root,
                                                      const std::optional<ConsoleUserInfo>& user,
                                                      const std::string& script);

// Output volume 0..100 and mute as osascript reports them ("<volume> <true|false>").
base::Result<OutputVolume> DarwinGetOutputVolume(bool is_root,
                                                 const std::optional<ConsoleUserInfo>& user);
// The first channel (rounded to a whole percent, 0..100) and the mute state.
base::Status DarwinSetOutputVolume(bool is_root, const std::optional<ConsoleUserInfo>& user,
                                   const OutputVolume& volume);

}  // namespace platform
