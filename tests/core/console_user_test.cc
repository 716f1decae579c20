#include "core/console_user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "support/test_util.h"

namespace {

class ConsoleUserTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_ON_MACOS("a fake systemd seat (macOS asks the dynamic store)"); }
  void Seat(const std::string& content) {
    testutil::WriteFile(root_.Join("run/systemd/seats/seat0"), content);
  }
  testutil::TempDir root_;
  testutil::ScopedEnv sysroot_{"KORVALEN_SYSROOT", root_.path()};
};

TEST_F(ConsoleUserTest, ActiveUidOfSeat0) {
  EXPECT_TRUE(core::ConsoleUser().error().Is(core::kNoConsoleUser));  // no seat file
  Seat("# This is private data.\nSTATE=active\nACTIVE=c2\n");
  EXPECT_EQ(core::ConsoleUser().error().text(), "no console user available");  // no key
  Seat("ACTIVE=c2\nACTIVE_UID=4294967\n");
  EXPECT_FALSE(core::ConsoleUser());  // unknown uid
  Seat("ACTIVE=c2\nACTIVE_UID=0\n");
  auto user = core::ConsoleUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "root");
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(core::consoleUserHome().value(), "/root");
}

TEST_F(ConsoleUserTest, RootResolvesTheConsoleUsersHome) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string nobody_home = nobody->pw_dir;
  config::HomeDirFunc = [] { return core::SystemConsoleUser{}.Home(); };
  testutil::ScopedEnv home("HOME", "/root");
  EXPECT_EQ(config::Dir().value(), "/root/.korvalen");  // nobody at the console
  Seat("ACTIVE_UID=" + std::to_string(nobody->pw_uid) + "\n");
  EXPECT_EQ(config::Dir().value(), nobody_home + "/.korvalen");
  config::HomeDirFunc = nullptr;
}

TEST_F(ConsoleUserTest, ChownHandsOverTheDirectoryAndItsDirectEntriesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Seat("ACTIVE_UID=65534\n");
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("a"), "x");
  testutil::WriteFile(dir.Join("sub/deep"), "y");
  ASSERT_EQ(::symlink("/etc/hostname", dir.Join("link").c_str()), 0);
  ASSERT_TRUE(core::ChownToConsoleUser(dir.path()));
  auto owner = [](const std::string& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  EXPECT_EQ(owner(dir.path()), 65534u);
  EXPECT_EQ(owner(dir.Join("a")), 65534u);
  EXPECT_EQ(owner(dir.Join("sub")), 65534u);
  EXPECT_EQ(owner(dir.Join("sub/deep")), 0u);
  EXPECT_EQ(owner(dir.Join("link")), 65534u);  // the link itself
  EXPECT_EQ(owner("/etc/hostname"), 0u);       // never its target

  // A plain file is handed over, then listing it fails.
  auto st = core::ChownToConsoleUser(dir.Join("a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + dir.Join("a") + ": Not a directory");
}

}  // namespace
