#include "base/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

struct stat Lstat(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(MakeDirsTest, MakesEveryMissingDirectoryWithExactlyTheMode) {
  testutil::TempDir tmp;
  mode_t old_umask = ::umask(077);
  auto made = base::MakeDirs(tmp.Join("a/b//c/"), 0755);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().text();
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Lstat(tmp.Join(p)).st_mode & 07777, 0755u);

  // Existing directories keep their mode.
  ASSERT_EQ(::chmod(tmp.Join("a").c_str(), 0711), 0);
  ASSERT_TRUE(base::MakeDirs(tmp.Join("a/b/d"), 0700));
  EXPECT_EQ(Lstat(tmp.Join("a")).st_mode & 07777, 0711u);
  EXPECT_EQ(Lstat(tmp.Join("a/b/d")).st_mode & 07777, 0700u);

  testutil::WriteFile(tmp.Join("file"), "x");
  for (const char* p : {"file", "file/sub"}) {
    auto st = base::MakeDirs(tmp.Join(p), 0700);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().text(), "mkdir " + tmp.Join("file") + ": Not a directory");
  }
}

// A link is followed where only root or this user can have made it (a test's own
// directory, /var -> private/var on macOS), and nowhere another user can write.
TEST(MakeDirsTest, FollowsOnlyLinksNoOtherUserCanHavePlanted) {
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp.Join("real"));
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(tmp.Join("link/made"), 0700));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("real/made")));

  testutil::MakeDirs(tmp.Join("shared"));
  ASSERT_EQ(::chmod(tmp.Join("shared").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("shared/link").c_str()), 0);
  auto st = base::MakeDirs(tmp.Join("shared/link/other"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + tmp.Join("shared/link") + ": symbolic link not followed");
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("real/other")));
}

// The attack on a root daemon that creates ~/.korvalen: the user renames each new
// directory away at once and puts a link to a system file in its place, hoping the
// daemon sets the mode of whatever the name now points at.
TEST(MakeDirsTest, DirectorySwappedForALinkWhileBeingMadeIsNeverChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testutil::TempDir tmp;
  const std::string home = tmp.Join("home");
  const std::string dot = home + "/.korvalen";
  testutil::MakeDirs(home);
  ASSERT_EQ(::chown(home.c_str(), testutil::kNobody, testutil::kNobody), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string victims[] = {tmp.Join("setuid-program"), tmp.Join("system-dir")};
  testutil::WriteFile(victims[0], "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod(victims[0].c_str(), 04755), 0);
  testutil::MakeDirs(victims[1]);
  ASSERT_EQ(::chmod(victims[1].c_str(), 0755), 0);

  testutil::DirSwapAttacker attacker(dot, {victims[0], victims[1]});
  // Bounded in calls and in time: the race is won or lost within a second either way.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int calls = 0;
  while (calls < 100000 && std::chrono::steady_clock::now() < end) {
    (void)base::MakeDirs(dot, 0700);
    ++calls;
  }
  EXPECT_EQ(attacker.Stop(), 0);

  struct stat program = Lstat(victims[0]), dir = Lstat(victims[1]);
  EXPECT_EQ(program.st_mode & 07777, 04755u);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(program.st_uid, 0u);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(victims[1]));
  // What the daemon left in the home is only the directories it made, empty and 0700,
  // wherever the user moved them.
  int root_dirs = 0;
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    struct stat st = Lstat(e.path());
    if (st.st_uid != 0) continue;
    ++root_dirs;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << e.path();
    EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    EXPECT_TRUE(std::filesystem::is_empty(e.path())) << e.path();
  }
  EXPECT_LE(root_dirs, calls);

  // With the attacker gone the honest path works again.
  ASSERT_TRUE(base::MakeDirs(dot, 0700));
  EXPECT_TRUE(S_ISDIR(Lstat(dot).st_mode));
}

TEST(TempDir, TakesTMPDIRWithoutTrailingSlashesElseTmp) {
  const struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/tmp", "/var/tmp"},
      {"/x//", "/x"},         {"/", "/"},   {"relative/", "relative"},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv env("TMPDIR", c.env);
    EXPECT_EQ(base::TempDir(), c.want) << c.env.value_or("(unset)");
  }
}

}  // namespace
