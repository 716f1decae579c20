// The start-up sweep that removes shared-memory rings left behind by an earlier run.
#pragma once

#include "platform/host.h"

namespace core {

// In a root process (host.IsRoot()), unlinks every stale segment name this system uses
// ("vib_detect_shm", handed to the system as "/vib_detect_shm" like every other use of
// the name) and logs INFO "cleaned up stale shm segment" name=... for each one that
// existed. In any other process it does nothing: such a process never creates a ring,
// so the one it would find is the live ring of the root `sensor` host, which belongs to
// the console user and which that user could otherwise remove from under its own
// daemon. Never fails.
void CleanupSHM(platform::Host& host = platform::Host::Default());

}  // namespace core
