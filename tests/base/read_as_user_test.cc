#include "base/read_as_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace base {
namespace {

// What a path a user wrote into the configuration may name, read by this process and,
// as root, by a child acting as nobody: only a regular file with one link, within the
// limit, is read; nothing blocks.
TEST(ReadFileAsTest, ReadsOnlyARegularFileWithinTheLimit) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.Join("alarm.wav"), fifo = dir.Join("fifo"),
                    linked = dir.Join("linked.wav"), big = dir.Join("big.wav"),
                    link = dir.Join("link.wav");
  testutil::WriteFile(file, "twelve bytes", 0644);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  testutil::WriteFile(linked, "x", 0644);
  ASSERT_EQ(::link(linked.c_str(), dir.Join("second-name").c_str()), 0);
  testutil::WriteFile(big, std::string(13, 'b'), 0644);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path, want;  // want: the content, or the error
    bool ok;
  } cases[] = {
      {file, "twelve bytes", true},
      {link, "twelve bytes", true},  // read with the reader's own rights, like its target
      {dir.Join("missing"), "open " + dir.Join("missing") + ": No such file or directory", false},
      {fifo, "open " + fifo + ": not a regular file", false},
      {dir.path(), "open " + dir.path() + ": not a regular file", false},
      {linked, "open " + linked + ": file has other hard links", false},
      {big, "read " + big + ": file is larger than the 12 bytes limit", false},
  };
  std::vector<std::optional<Credentials>> readers = {std::nullopt};
  if (::geteuid() == 0) readers.push_back(Credentials{testutil::kNobody, testutil::kNobody, {}});
  for (const auto& as : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (as ? " as nobody" : " here"));
      auto got = ReadFileAs(c.path, as, 12);
      ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
      EXPECT_EQ(got ? *got : got.error().text(), c.want);
    }
  }
}

// As root the file is read with the given user's rights, never root's.
TEST(ReadFileAsTest, RootReadsWithTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string roots = dir.Join("root-only.wav"), theirs = dir.Join("nobodys.wav");
  testutil::WriteFile(roots, "root's", 0600);
  testutil::WriteFile(theirs, "nobody's", 0600);
  ASSERT_EQ(::chown(theirs.c_str(), testutil::kNobody, testutil::kNobody), 0);
  const Credentials nobody{testutil::kNobody, testutil::kNobody, {}};
  auto denied = ReadFileAs(roots, nobody, 1024);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "open " + roots + ": Permission denied");
  auto read = ReadFileAs(theirs, nobody, 1024);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "nobody's");
}

}  // namespace
}  // namespace base
