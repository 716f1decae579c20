// Children started under another identity, with an environment of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/signals.h"
#include "base/subprocess.h"
#include "support/test_util.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::SpawnOptions AsNobody(std::vector<gid_t> groups) {
  base::SpawnOptions o{base::Stdio::kNull, base::Stdio::kPipe, base::Stdio::kPipe};
  o.credentials = base::Credentials{65534, 65534, std::move(groups)};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this one"};
  return o;
}

TEST(SubprocessCredentials, ChildRunsWithTheGivenIdsGroupsAndEnvironmentOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  testutil::ScopedEnv leak("LD_LIBRARY_PATH", "/nonexistent");
  base::IgnoreSigpipe();  // the child must not inherit this
  struct Case {
    std::vector<gid_t> groups;
    std::string want_groups;
  } cases[] = {{{65534, 4242}, "65534 4242"}, {{}, "65534"}};
  for (const auto& c : cases) {
    auto p = base::Subprocess::Start(
        "sh", {"-c", "id -u; id -g; id -G; tr '\\0' '\\n' < /proc/$$/environ; kill -PIPE $$"},
        AsNobody(c.groups));
    ASSERT_TRUE(p) << p.error().text();
    std::string out = ReadAll(p->stdout_fd());
    std::string err = ReadAll(p->stderr_fd());
    auto st = p->Wait();
    ASSERT_FALSE(st);
    // Default SIGPIPE handling, as on the spawn path: the shell dies of its own signal.
    EXPECT_EQ(st.error().text(), "signal: broken pipe");
    EXPECT_EQ(out, "65534\n65534\n" + c.want_groups + "\nPATH=/usr/bin:/bin\nONLY=this one\n")
        << err;
  }
}

// A failure between fork and exec is Start's error, and nothing runs.
TEST(SubprocessCredentials, ExecRefusedToTheNewUserIsAStartError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string marker = dir.Join("ran");
  const std::string script = dir.Join("root-only");
  testutil::WriteFile(script, "#!/bin/sh\ntouch '" + marker + "'\n", 0700);
  auto p = base::Subprocess::Start(script, {}, AsNobody({}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "fork/exec " + script + ": " + std::strerror(EACCES));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // The same program as root still runs: the refusal was the new user's.
  base::SpawnOptions as_root;
  as_root.env = std::vector<std::string>{};
  EXPECT_TRUE(base::Run(script, {}, as_root, {}));
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

// A descriptor handed on keeps its number in the program, which can open what it names
// through /dev/fd after switching user; any other close-on-exec descriptor stays out.
TEST(SubprocessCredentials, InheritedDescriptorsKeepTheirNumberOthersStayClosed) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testutil::WriteFile(dir.Join("sound"), "handed on", 0644);
  base::UniqueFd handed(::open(dir.Join("sound").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd other(::open(dir.Join("sound").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(handed.valid() && other.valid());
  const std::string script = "cat /dev/fd/" + std::to_string(handed.get()) + "; [ -e /dev/fd/" +
                             std::to_string(other.get()) + " ] && echo ' leaked' || echo ' alone'";
  for (bool as_nobody : {false, true}) {
    SCOPED_TRACE(as_nobody ? "as nobody" : "as this process");
    if (as_nobody && ::geteuid() != 0) continue;
    base::SpawnOptions o =
        as_nobody ? AsNobody({})
                  : base::SpawnOptions{base::Stdio::kNull, base::Stdio::kPipe, base::Stdio::kPipe};
    o.inherit_fds = {handed.get()};
    auto p = base::Subprocess::Start("sh", {"-c", script}, o);
    ASSERT_TRUE(p) << p.error().text();
    std::string out = ReadAll(p->stdout_fd());
    ASSERT_TRUE(p->Wait());
    EXPECT_EQ(out, "handed on alone\n");
    EXPECT_EQ(::fcntl(handed.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "cleared in the child";
  }
}

}  // namespace
