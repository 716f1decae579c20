/*
 * Runs the seat lookup and the lock query against a made-up system tree instead of the host's.
 * Each test points KORVALEN_SYSROOT at a temporary directory, and what it puts in
 * run/systemd/seats/seat0 there decides the outcome: the lookup yields the ACTIVE value or
 * nothing, and the query yields -1 when it cannot tell.
 */
#include "platform/linux/screen_lock.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform {
namespace {

TEST(LinuxScreenLock, ActiveSessionFromSeatFile) {
  SKIP_ON_MACOS("a fake systemd seat tree");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no seat0 file
    std::optional<std::string> want;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"logind's layout",
       "# This is private data. Do not parse.\nIS_SEAT0=1\nCAN_MULTI_SESSION=1\n"
       "CAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 c1\n"
       "UIDS=1000 120\n",
       "2"},
      {"uid key first is not the session", "ACTIVE_UID=1000\nACTIVE=c7\n", "c7"},
      {"no active session", "IS_SEAT0=1\nACTIVE_UID=1000\nSESSIONS=\n", std::nullopt},
      {"empty value", "ACTIVE=\n", std::nullopt},
      {"trailing blanks and CR", "ACTIVE=3 \r\n", "3"},
      {"no final newline", "ACTIVE=12", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so no seat0 file carries over from the case before.
    testutil::TempDir root;
    testutil::ScopedEnv env("KORVALEN_SYSROOT", root.path());
    if (c.file) {
      testutil::MakeDirs(root.Join("run/systemd/seats"));
      testutil::WriteFile(root.Join("run/systemd/seats/seat0"), *c.file);
    }
    EXPECT_EQ(LinuxActiveSession(), c.want);
  }
}

TEST(LinuxScreenLock, CannotTellWithoutSessionOrBus) {
  SKIP_ON_MACOS("a fake systemd seat tree");
  testutil::TempDir root;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", root.path());
  // No bus here: the query must fail cleanly, not hang or crash.
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.Join("no-bus"));
  // Must come before the seat0 file is written below, as both checks share one root.
  EXPECT_EQ(LinuxIsScreenLocked(), -1);  // no seat0 file

  testutil::MakeDirs(root.Join("run/systemd/seats"));
  // The id holds slashes and a space, and must still lead to -1.
  testutil::WriteFile(root.Join("run/systemd/seats/seat0"), "ACTIVE=../../odd id\n");
  EXPECT_EQ(LinuxIsScreenLocked(), -1);  // a session, but nobody to ask
}

}  // namespace
}  // namespace platform
