#include "platform/shm/shm_syscall.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/build_os.h"
#include "base/fd.h"
#include "base/log.h"

namespace shm {
namespace {

std::string slashed(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 1);
  s.push_back('/');
  s.append(name);
  return s;
}

// The system name as a C string. A name with a NUL in it would silently name another
// segment, so it is refused (nullopt).
std::optional<std::string> cString(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return slashed(name);
}

base::Error callError(std::string_view call, std::string_view sysName, int rc, int errnum) {
  return base::Error::WrapText(
      fmt::format("{}({}) returned {}", call, base::log::Quote(sysName), rc),
      base::Error::FromErrno(call, sysName, errnum));
}

int hostOpen(const char* n, int flags, mode_t mode) { return ::shm_open(n, flags, mode); }
int hostUnlink(const char* n) { return ::shm_unlink(n); }
int hostTruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int hostReserve(int fd, off_t size) {
  int rc = base::ReserveFileSpace(fd, size);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}
int hostChown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int hostChmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

// XNU's segments are memory objects: nothing fills up under them.
int darwinReserve(int, off_t) { return 0; }
// XNU refuses both on a segment descriptor: it is not a vnode.
int darwinChown(int, uid_t, gid_t) {
  errno = EINVAL;
  return -1;
}
int darwinChmod(int, mode_t) {
  errno = EINVAL;
  return -1;
}
// XNU sizes a segment once; any later ftruncate fails with EINVAL. The size is rounded
// up to whole pages of the kernel's (posix_shm.c ~607, 643, 703), 16 KiB on Apple
// silicon, and fstat reports the rounded size.
int darwinTruncate(int fd, off_t size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return -1;
  if (st.st_size != 0) {
    errno = EINVAL;
    return -1;
  }
  return ::ftruncate(fd, DarwinSegmentSize(size));
}

// XNU's name rules (PSHMNAMLEN): a name, slash included, of at most 31 bytes, which may
// hold further slashes (it names no path). The host's call gets the name with '%' and any
// inner '/' written as %25 and %2F, which a tmpfs file name can hold; on a Mac that is a
// name of its own just as well, and the ring's name has neither. These also run in the
// forked creating child: no allocation.
constexpr size_t kDarwinNameMax = 31;

bool darwinHostName(const char* n, char (&out)[3 * kDarwinNameMax + 1]) {
  size_t len = std::strlen(n);
  if (len > kDarwinNameMax) return false;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = n[i];
    if ((c == '/' && i > 0) || c == '%') {
      out[o++] = '%';
      out[o++] = '2';
      out[o++] = c == '/' ? 'F' : '5';
    } else {
      out[o++] = c;
    }
  }
  out[o] = '\0';
  return true;
}

int darwinOpen(const char* n, int flags, mode_t mode) {
  char name[3 * kDarwinNameMax + 1];
  if (!darwinHostName(n, name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::shm_open(name, flags, mode);
}

int darwinUnlink(const char* n) {
  char name[3 * kDarwinNameMax + 1];
  if (!darwinHostName(n, name)) {
    errno = EINVAL;  // how XNU's shm_unlink reports an over-long name
    return -1;
  }
  return ::shm_unlink(name);
}

constexpr Syscalls kLinux{hostOpen,  hostUnlink, hostTruncate, hostReserve,
                          hostChown, hostChmod,  false};
constexpr Syscalls kDarwin{darwinOpen,  darwinUnlink, darwinTruncate, darwinReserve, darwinChown,
                           darwinChmod, true};

// What the creating child reports: the step that failed (kCreated when none) and its errno.
enum createStep : int { kCreated, kSetGroups, kSetGid, kSetUid, kOpen };
struct createReport {
  int step = kCreated;
  int errnum = 0;
};

// The child's whole life after fork. The parent may have other threads, so the child
// calls only async-signal-safe functions: no allocation, no logging, no locks.
[[noreturn]] void createInChild(int sock, const char* sysName, Owner owner, const Syscalls& sys) {
  createReport r;
  int fd = -1;
  gid_t gid = owner.Gid;
  // Group first: once the uid is dropped the process may no longer change its groups.
  if (::setgroups(1, &gid) != 0) {
    r = {kSetGroups, errno};
  } else if (::setgid(gid) != 0) {
    r = {kSetGid, errno};
  } else if (::setuid(owner.Uid) != 0) {
    r = {kSetUid, errno};
  } else if ((fd = sys.Open(sysName, O_CREAT | O_EXCL | O_RDWR, 0400)) < 0) {
    r = {kOpen, errno};
  }
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &msg, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// How long the creating child may take. It runs as the user it creates for, who may
// stop it (SIGSTOP) to hang the root process waiting on it.
constexpr auto kCreateDeadline = std::chrono::seconds(2);

// Waits until `sock` has something to read or the deadline passes (ETIMEDOUT).
base::Status awaitChild(int sock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return base::Errno("poll");
  }
  return std::unexpected(base::Error::WrapText(
      fmt::format("the creating process did not answer within {} s", kCreateDeadline.count()),
      base::Error::FromErrno("poll", "", ETIMEDOUT)));
}

// The report and the descriptor, if one came, from the creating child.
base::Result<std::pair<createReport, int>> receiveCreated(int sock) {
  createReport r;
  iovec iov{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return base::Errno("recvmsg");
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    if (fd >= 0) ::close(fd);
    return base::Fail("the creating process ended without an answer");
  }
  return std::pair{r, fd};
}

base::Result<int> createAs(const std::string& sysName, Owner owner, const Syscalls& sys) {
  auto fail = [&](const base::Error& e) {
    return base::Wrapped(fmt::format("creating shm segment as uid {}", owner.Uid), e);
  };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return fail(base::Error::FromErrno("socketpair", "", errno));
  }
  base::UniqueFd mine(pair[0]), theirs(pair[1]);
  (void)base::SetFdFlags(mine.get(), false);
  (void)base::SetFdFlags(theirs.get(), false);
  pid_t pid = ::fork();
  if (pid < 0) return fail(base::Error::FromErrno("fork", "", errno));
  if (pid == 0) createInChild(theirs.get(), sysName.c_str(), owner, sys);
  theirs.Reset();
  base::Result<std::pair<createReport, int>> got = std::unexpected(base::Error());
  if (auto answered = awaitChild(mine.get(), std::chrono::steady_clock::now() + kCreateDeadline);
      !answered) {
    ::kill(pid, SIGKILL);
    got = std::unexpected(answered.error());
  } else {
    got = receiveCreated(mine.get());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got) return fail(got.error());
  auto [report, fd] = *got;
  if (report.step == kCreated && fd >= 0) {
    (void)base::SetFdFlags(fd, false);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  switch (report.step) {
    case kSetGroups:
      return fail(base::Error::FromErrno("setgroups", "", report.errnum));
    case kSetGid:
      return fail(base::Error::FromErrno("setgid", "", report.errnum));
    case kSetUid:
      return fail(base::Error::FromErrno("setuid", "", report.errnum));
    default:
      return std::unexpected(callError("shm_open", sysName, -1, report.errnum));
  }
}

}  // namespace

const Syscalls& LinuxCalls() { return kLinux; }
const Syscalls& DarwinCalls() { return kDarwin; }
const Syscalls& HostCalls() { return base::kBuiltForMacOS ? kDarwin : kLinux; }

base::Result<int> shmOpen(std::string_view name, int flags, mode_t mode, const Syscalls& sys) {
  std::optional<std::string> sysName = cString(name);
  if (!sysName) return std::unexpected(callError("shm_open", slashed(name), -1, EINVAL));
  int fd = sys.Open(sysName->c_str(), flags, mode);
  if (fd < 0) return std::unexpected(callError("shm_open", *sysName, fd, errno));
  // glibc opens with O_CLOEXEC already; other hosts may not.
  (void)base::SetFdFlags(fd, false);
  return fd;
}

base::Result<int> shmCreate(std::string_view name, std::optional<Owner> owner,
                            const Syscalls& sys) {
  if (!owner) return shmOpen(name, O_CREAT | O_EXCL | O_RDWR, 0400, sys);
  std::optional<std::string> sysName = cString(name);
  if (!sysName) return std::unexpected(callError("shm_open", slashed(name), -1, EINVAL));
  return createAs(*sysName, *owner, sys);
}

base::Status shmUnlink(std::string_view name, const Syscalls& sys) {
  std::optional<std::string> sysName = cString(name);
  if (!sysName) return std::unexpected(callError("shm_unlink", slashed(name), -1, EINVAL));
  int rc = sys.Unlink(sysName->c_str());
  if (rc != 0) return std::unexpected(callError("shm_unlink", *sysName, rc, errno));
  return {};
}

}  // namespace shm
