// The linux answer to the screen-lock query: the LockedHint that systemd-logind keeps
// for seat0's active session.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The id of seat0's active session: key ACTIVE= of $SYSROOT/run/systemd/seats/seat0.
// nullopt when the file or the key is missing or the value is empty. Cost: a file read.
std::optional<std::string> LinuxActiveSession();

// 1 locked, 0 unlocked, -1 cannot tell. -1 when seat0 has no active session, when the
// build lacks libsystemd, and when the system bus or logind does not answer (within
// about a second). Opens and closes its own bus connection, so any thread may call it;
// cost: one round trip to logind.
int LinuxIsScreenLocked();

}  // namespace platform
