// The identity a root process gives a child that acts for a user.
#pragma once

#include "base/subprocess.h"
#include "platform/host.h"

namespace platform {

// `user`'s uid, gid and supplementary groups as a login would set them (getgrouplist);
// the primary group alone when the group database cannot say. Cost: a group-database
// lookup.
base::Credentials UserCredentials(const ConsoleUserInfo& user);

}  // namespace platform
