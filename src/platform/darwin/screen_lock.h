// The screen-lock answer on macOS. Inside a GUI session the window server's session
// dictionary answers; a launchd daemon has no such session, so it reads the console
// sessions the window server publishes on the I/O registry's root ("IOConsoleUsers").
#pragma once

#include <atomic>
#include <optional>

#include "platform/darwin/frameworks.h"

namespace platform::darwin {

// From the window server's session dictionary (CGSessionCopyCurrentDictionary): 1
// locked, 0 unlocked (a "CGSSessionScreenIsLocked" that is missing or not a boolean
// reads as unlocked); nullopt when the caller runs in no GUI session or CoreGraphics
// is unavailable.
std::optional<int> guiSessionLocked(const Frameworks& fw);

// From the registry root's "IOConsoleUsers": the session that is on console
// ("kCGSSessionOnConsoleKey" true) and, when the console user is known, belongs to that
// user ("kCGSSessionUserIDKey"). 1 when its "CGSSessionScreenIsLocked" is true, 0 when
// that key is missing (the window server leaves it out while unlocked) or false, -1 when
// the sessions are published but none is on console (the login window). nullopt when
// the root has no such array (nothing to read at all).
std::optional<int> consoleSessionLocked(const Frameworks& fw);

// The GUI session's answer, else the console session's, else -1. When neither can
// answer, one WARN says so the first time (`warned` remembers it) rather than the
// detector silently staying armed.
int isScreenLocked(const Frameworks& fw, std::atomic<bool>& warned);

}  // namespace platform::darwin
