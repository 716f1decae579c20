// The screen-lock answer on macOS, from the window server's session dictionary.
#pragma once

#include "platform/darwin/frameworks.h"

namespace platform::darwin {

// 1 locked, 0 unlocked, -1 no window-server session (a daemon started before anyone
// logged in) or CoreGraphics unavailable. A session whose "CGSSessionScreenIsLocked" is
// missing or not a boolean reads as unlocked.
int isScreenLocked(const Frameworks& fw);

}  // namespace platform::darwin
