#include "core/console_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/test_util.h"

namespace {

const platform::ConsoleUserInfo kNobodyUser{
    .name = "nobody", .uid = testutil::kNobody, .gid = testutil::kNobody};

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
  EXPECT_EQ(platform::Host::Default().UserHome(user->name).value(), "/root");
}

// A display manager's login screen is a session of class "greeter"; only logind's own
// session ids name a file.
TEST_F(ConsoleUserTest, ALoginScreenSessionIsMarkedAsTheGreeter) {
  struct Case {
    const char* active;
    const char* session_file;  // under run/systemd/sessions, or null
    const char* record;
    bool greeter;
  } cases[] = {
      {"c2", "c2", "UID=0\nCLASS=greeter\nTYPE=x11\n", true},
      {"c2", "c2", "UID=0\nCLASS=user\n", false},
      {"c2", nullptr, "", false},
      {"../c2", "../c2", "CLASS=greeter\n", false},
  };
  for (const Case& c : cases) {
    testutil::TempDir root;
    testutil::ScopedEnv sysroot("KORVALEN_SYSROOT", root.path());
    testutil::WriteFile(root.Join("run/systemd/seats/seat0"),
                        std::string("ACTIVE=") + c.active + "\nACTIVE_UID=0\n");
    if (c.session_file != nullptr) {
      testutil::WriteFile(root.Join(std::string("run/systemd/sessions/") + c.session_file),
                          c.record);
    }
    auto user = core::ConsoleUser();
    ASSERT_TRUE(user) << c.active;
    EXPECT_EQ(user->greeter, c.greeter) << c.active << " " << c.record;
  }
}

uid_t Owner(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// The daemon's own files in the user's directory go to the user; whatever the user put
// beside them or in their place (a hard link to a system file, as macOS allows, a link,
// a FIFO) is left as it is, and its target most of all.
TEST_F(ConsoleUserTest, ChownHandsOverOnlyTheDaemonsOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Seat("ACTIVE_UID=65534\n");
  testutil::TempDir system, home;
  const std::string victim = system.Join("sudoers");
  testutil::WriteFile(victim, "root ALL=(ALL) ALL\n", 0440);
  const std::string dir = home.Join(".korvalen");
  testutil::MakeDirs(dir);
  testutil::WriteFile(dir + "/events.jsonl", "{}\n", 0600);  // the daemon's
  testutil::WriteFile(dir + "/other", "x", 0600);            // root's, but not the daemon's
  testutil::MakeDirs(dir + "/sub");
  ASSERT_EQ(::link(victim.c_str(), (dir + "/config.json").c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), (dir + "/anything").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/events.jsonl.1").c_str()), 0);

  testutil::LogCapture log;
  ASSERT_TRUE(core::ChownToUser(dir, kNobodyUser));
  EXPECT_EQ(Owner(dir), testutil::kNobody);
  EXPECT_EQ(Owner(dir + "/events.jsonl"), testutil::kNobody);
  EXPECT_EQ(Owner(victim), 0u);
  EXPECT_EQ(Owner(dir + "/events.jsonl.1"), 0u);  // not even the link itself
  EXPECT_EQ(Owner(dir + "/other"), 0u);
  EXPECT_EQ(Owner(dir + "/sub"), 0u);
  EXPECT_TRUE(log.Has({"could not chown", "config.json", "file has other hard links"}));

  // A FIFO in place of a file neither blocks the hand-over nor is handed over; missing
  // files are no error.
  ASSERT_EQ(::unlink((dir + "/config.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/config.json").c_str(), 0600), 0);
  ASSERT_EQ(::unlink((dir + "/events.jsonl.1").c_str()), 0);
  ASSERT_TRUE(core::ChownToUser(dir, kNobodyUser));
  EXPECT_EQ(Owner(dir + "/config.json"), 0u);

  // A directory another user owns is not the daemon's to give away.
  ASSERT_EQ(::chown(dir.c_str(), 1, 1), 0);
  auto foreign = core::ChownToUser(dir, kNobodyUser);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "chown " + dir + " to nobody: owned by uid 1");

  // Neither a link in place of the directory nor a plain file is opened.
  ASSERT_EQ(::symlink(system.path().c_str(), home.Join("link").c_str()), 0);
  EXPECT_FALSE(core::ChownToUser(home.Join("link"), kNobodyUser));
  EXPECT_EQ(Owner(system.path()), 0u);
  auto file = core::ChownToUser(dir + "/events.jsonl", kNobodyUser);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "open " + dir + "/events.jsonl: Not a directory");
}

}  // namespace
