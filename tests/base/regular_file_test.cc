#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whatever stands at the target's name, the new content lands in a fresh regular file
// there, and nothing the name pointed to elsewhere is written or takes its mode.
TEST(ReplaceFileAt, WritesAFreshFileWhateverStoodThere) {
  struct Case {
    const char* name;
    const char* prepare;  // what stands at the target before
    base::ReplaceMode mode;
    mode_t want_mode;
  } cases[] = {
      {"no file, fixed mode", "none", {.mode = 0644}, 0644},
      {"no file, keeping a mode", "none", {.mode = 0600, .keep_mode = true}, 0600},
      {"regular file, its mode kept", "regular", {.mode = 0600, .keep_mode = true}, 0640},
      {"regular file, mode given", "regular", {.mode = 0600}, 0600},
      {"setuid bits never pass on", "setuid", {.mode = 0600, .keep_mode = true}, 0750},
      {"hard link to a file elsewhere", "hardlink", {.mode = 0600, .keep_mode = true}, 0600},
      {"symbolic link to a file elsewhere", "symlink", {.mode = 0600, .keep_mode = true}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string dir = tmp.Join("d"), victim = tmp.Join("victim");
    testutil::MakeDirs(dir);
    testutil::WriteFile(victim, "victim", 0604);
    const std::string target = dir + "/f";
    std::string prepare = c.prepare;
    if (prepare == "regular") testutil::WriteFile(target, "old", 0640);
    if (prepare == "setuid") {
      testutil::WriteFile(target, "old", 0750);
      ASSERT_EQ(::chmod(target.c_str(), 04750), 0);
    }
    if (prepare == "hardlink") {
      ASSERT_EQ(::link(victim.c_str(), target.c_str()), 0);
    }
    if (prepare == "symlink") {
      ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    }

    base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto st = base::ReplaceFileAt(dfd.get(), "f", "new", c.mode, target);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(testutil::ReadFile(target), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(ModeOf(target), c.want_mode);
    EXPECT_EQ(testutil::ReadFile(victim), "victim");
    EXPECT_EQ(ModeOf(victim), 0604u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
}

// A failed replacement leaves the old name as it was and no temporary file behind; a
// temporary name planted in advance is never opened.
TEST(ReplaceFileAt, FailureLeavesNothingBehind) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("d");
  testutil::MakeDirs(dir + "/f/inside");  // a non-empty directory cannot be renamed over
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto st = base::ReplaceFileAt(dfd.get(), "f", "new", {}, dir + "/f");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("rename " + dir + "/f: ", 0), 0u) << st.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/f/inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  for (const char* name : {".f.0123abcd.tmp", ".f.ffffffff.tmp"}) {
    EXPECT_TRUE(base::IsTempNameFor(name, "f")) << name;
  }
  for (const char* name : {".f.0123ABCD.tmp", ".f.0123abc.tmp", "f.0123abcd.tmp", ".g.0123abcd.tmp",
                           ".f.0123abcde.tmp", ".f.0123abcd.tmp~", ".ff0123abcd.tmp"}) {
    EXPECT_FALSE(base::IsTempNameFor(name, "f")) << name;
  }
  EXPECT_TRUE(base::IsTempNameFor(base::TempNameFor("config.json"), "config.json"));
}

}  // namespace
