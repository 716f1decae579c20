/*
 * Gives a test a small filesystem out of the parent process's sight, and fills one up as a chosen
 * user. InPrivateTmpfs forks, mounts in the child and runs the body there; FillAs writes one file
 * under another uid until no space is left. Both learn the outcome from an exit status.
 */
#include "support/full_filesystem.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace testutil {

int InPrivateTmpfs(const std::string& mountpoint, size_t bytes, const std::function<void()>& body) {
#ifdef __linux__
  const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  std::fflush(nullptr);  // nothing buffered is printed twice
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The new namespace starts as a copy that may still pass mount events to the old one, so / is
    // made private before the tmpfs goes on.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountpoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ::_exit(kNoMountNamespace);
    }
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return WaitChild(pid);
#else
  (void)mountpoint, (void)bytes, (void)body;
  return kNoMountNamespace;
#endif
}

bool FillAs(uid_t uid, gid_t gid, const std::string& path) {
  static char block[64 << 10];  // zeroes, ready before the fork
  const int status = RunAs(uid, gid, [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    while (::write(fd, block, sizeof block) > 0) {
    }
    // Taken before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return err == ENOSPC ? 0 : 2;
  });
  struct statvfs vfs{};
  return status == 0 && ::statvfs(path.c_str(), &vfs) == 0 && vfs.f_bavail == 0;
}

}  // namespace testutil
