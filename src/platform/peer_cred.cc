/*
 * Asks the kernel for the identity of a socket's peer, with one query on linux and separate ones
 * for the ids and the pid elsewhere.
 */
#include "platform/peer_cred.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

base::Result<PeerCred> PeerCredentials(int fd) {
  PeerCred out;
#if defined(__linux__) && defined(SO_PEERCRED)
  struct ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return base::Errno("getsockopt SO_PEERCRED");
  }
  out.uid = cred.uid;
  out.gid = cred.gid;
  out.pid = cred.pid;
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) < 0) return base::Errno("getpeereid");
  out.uid = uid;
  out.gid = gid;
#if defined(SOL_LOCAL) && defined(LOCAL_PEERPID)
  pid_t pid = 0;
  socklen_t len = sizeof(pid);
  // The pid is optional here: if this query fails, out.pid stays -1 and the call still succeeds
  // with the ids.
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0) out.pid = pid;
#endif
#endif
  return out;
}

}  // namespace platform
