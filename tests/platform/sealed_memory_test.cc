/*
 * Seals a short string, then tries to change it through its own descriptor and through a new open
 * of its path; off Linux, sealing must fail with kNoSealedMemory.
 */
#include "platform/sealed_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform {
namespace {

// The bytes can be opened afresh by path, from their start, and changed by nobody.
TEST(SealedMemoryTest, BytesAreReadableByPathAndCannotBeChanged) {
  auto sealed = SealBytes("korvalen-test", "the alarm");
#ifndef __linux__
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().Is(kNoSealedMemory));
#else
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->ChildPath(), "/dev/fd/" + std::to_string(sealed->fd()));
  EXPECT_EQ(::fcntl(sealed->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A second read catches a shared file offset, which the first would leave at the end.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(testutil::ReadFile(sealed->ChildPath()), "the alarm");
  }
  EXPECT_LT(::pwrite(sealed->fd(), "X", 1, 0), 0);
  EXPECT_NE(::ftruncate(sealed->fd(), 0), 0);
  EXPECT_NE(::ftruncate(sealed->fd(), 100), 0);
  // The open itself may be refused; if it succeeds, the write must fail.
  base::UniqueFd reopened(::open(sealed->ChildPath().c_str(), O_RDWR));
  if (reopened.valid()) {
    EXPECT_LT(::write(reopened.get(), "X", 1), 0);
  }
  EXPECT_EQ(testutil::ReadFile(sealed->ChildPath()), "the alarm");
#endif
}

}  // namespace
}  // namespace platform
