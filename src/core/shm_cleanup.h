// The start-up sweep that removes shared-memory rings left behind by an earlier run.
#pragma once

namespace core {

// Unlinks every stale segment name this system uses ("vib_detect_shm"), passing the
// name to shm_unlink exactly as listed, without a leading slash, and logs INFO
// "cleaned up stale shm segment" name=... for each one that existed. Never fails.
void CleanupSHM();

}  // namespace core
