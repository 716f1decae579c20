// The two POSIX shared-memory calls, private to the ring. Both take the segment name
// without its slash and hand the system "/" + name.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace shm {

// A descriptor for "/" + name. Error: shm_open("/name") returned -1 (errnum() keeps
// the system's reason).
base::Result<int> shmOpen(std::string_view name, int flags, mode_t mode);

// Removes "/" + name. Error: shm_unlink("/name") returned -1.
base::Status shmUnlink(std::string_view name);

}  // namespace shm
