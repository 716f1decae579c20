/*
 * Checks that PeerCredentials reports the user and group ids of the process at the other end of a
 * Unix socket, and gives an error for a pipe.
 */
#include "platform/peer_cred.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace platform {
namespace {

TEST(PeerCredTest, ReportsTheConnectingProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // This process holds both ends, so the peer's ids must equal its own.
  base::UniqueFd a(sv[0]), b(sv[1]);
  auto cred = PeerCredentials(a.get());
  ASSERT_TRUE(cred) << cred.error().text();
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->gid, ::getegid());
#ifdef __linux__
  EXPECT_EQ(cred->pid, ::getpid());
#endif
}

TEST(PeerCredTest, FailsOnSomethingThatIsNotASocket) {
  auto pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(PeerCredentials(pipe->first.get()));
}

}  // namespace
}  // namespace platform
