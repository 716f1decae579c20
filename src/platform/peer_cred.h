// Who is on the other end of a connected Unix-domain socket, as the kernel recorded it
// at connect time (not what the peer claims).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace platform {

struct PeerCred {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t pid = -1;  // -1 where the host does not tell
};

// The effective user and group of the process that connected `fd`, and its pid where
// the host reports it (SO_PEERCRED on linux; getpeereid and LOCAL_PEERPID on macOS).
base::Result<PeerCred> PeerCredentials(int fd);

}  // namespace platform
