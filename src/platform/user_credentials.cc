/*
 * Looks up a user's groups by retrying getgrouplist with a larger buffer, at most eight times, and
 * otherwise falls back to the primary group.
 */
#include "platform/user_credentials.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace platform {

base::Credentials UserCredentials(const ConsoleUserInfo& user) {
  int n = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    int asked = n;
#ifdef __APPLE__
    int rc = ::getgrouplist(user.name.c_str(), static_cast<int>(user.gid),
                            reinterpret_cast<int*>(groups.data()), &n);
#else
    int rc = ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n);
#endif
    if (rc >= 0) {
      // On success n is the number of groups stored.
      groups.resize(static_cast<size_t>(n));
      return {user.uid, user.gid, std::move(groups)};
    }
    // Without a reported size the buffer grows from 32 to 128, then 512.
    n = n > asked ? n : asked * 4;  // glibc reports the size it needs, macOS does not
  }
  return {user.uid, user.gid, {user.gid}};
}

}  // namespace platform
