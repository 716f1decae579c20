#include "base/read_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/regular_file.h"

namespace base {
namespace {

// Where opening and checking failed; kOpened when it did not.
enum readStep : int32_t {
  kOpened,
  kSetGroups,
  kSetGid,
  kSetUid,
  kOpen,
  kStat,
  kNotRegular,
  kLinks,
  kTooLarge,
  kRead,
};

// What the child sends before the bytes: the step that failed and its errno, or the
// number of bytes that follow.
struct readHeader {
  int32_t step = kOpened;
  int32_t errnum = 0;
  uint64_t size = 0;
};

// Opens and checks the file; async-signal-safe, so the forked child may call it too.
int openChecked(const char* path, size_t max_bytes, readHeader& h) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    h = {kOpen, errno, 0};
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) < 0) {
    h = {kStat, errno, 0};
  } else if (!S_ISREG(st.st_mode)) {
    h = {kNotRegular, 0, 0};
  } else if (st.st_nlink != 1) {
    h = {kLinks, 0, 0};
  } else if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    h = {kTooLarge, 0, 0};
  } else {
    h = {kOpened, 0, static_cast<uint64_t>(st.st_size)};
    return fd;
  }
  ::close(fd);
  return -1;
}

std::string sizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Error stepError(const readHeader& h, const std::string& path, size_t max_bytes) {
  switch (h.step) {
    case kSetGroups:
      return Error::FromErrno("setgroups", "", h.errnum);
    case kSetGid:
      return Error::FromErrno("setgid", "", h.errnum);
    case kSetUid:
      return Error::FromErrno("setuid", "", h.errnum);
    case kOpen:
      return Error::FromErrno("open", path, h.errnum);
    case kStat:
      return Error::FromErrno("stat", path, h.errnum);
    case kNotRegular:
      return Error(fmt::format("open {}: not a regular file", path));
    case kLinks:
      return Error(fmt::format("open {}: file has other hard links", path));
    case kTooLarge:
      return Error(
          fmt::format("read {}: file is larger than the {} limit", path, sizeText(max_bytes)));
    default:
      return Error::FromErrno("read", path, h.errnum);
  }
}

bool identityStep(int32_t step) { return step == kSetGroups || step == kSetGid || step == kSetUid; }

// Writes all of `len` bytes; false on a failed write.
bool writeFully(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The child's whole life after fork: async-signal-safe calls only, no allocation.
[[noreturn]] void readInChild(int out, const char* path, size_t max_bytes, const Credentials& as) {
  readHeader h;
  int fd = -1;
  // Groups first: once the uid is dropped the process may no longer change them.
#ifdef __APPLE__
  const int set_groups = ::setgroups(static_cast<int>(as.groups.size()), as.groups.data());
#else
  const int set_groups = ::setgroups(as.groups.size(), as.groups.data());
#endif
  if (set_groups != 0) {
    h = {kSetGroups, errno, 0};
  } else if (::setgid(as.gid) != 0) {
    h = {kSetGid, errno, 0};
  } else if (::setuid(as.uid) != 0) {
    h = {kSetUid, errno, 0};
  } else {
    fd = openChecked(path, max_bytes, h);
  }
  if (!writeFully(out, &h, sizeof h) || fd < 0) ::_exit(fd < 0 ? 0 : 1);
  char buf[16384];
  uint64_t left = h.size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, left < sizeof buf ? static_cast<size_t>(left) : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank, or a failed read: the parent sees the bytes fall short.
    if (n <= 0) ::_exit(n == 0 ? 2 : 3);
    if (!writeFully(out, buf, static_cast<size_t>(n))) ::_exit(1);
    left -= static_cast<uint64_t>(n);
  }
  ::_exit(0);
}

// Reads exactly `len` bytes from the child's pipe into `into` before `deadline`.
// Errors: "did not finish within N s", "ended early", the system error of poll or read.
Status readFromChild(int fd, void* into, size_t len,
                     std::chrono::steady_clock::time_point deadline) {
  char* p = static_cast<char*>(into);
  while (len > 0) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(fmt::format("did not finish within {} s", kReadAsDeadlineSeconds));
    }
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return Errno("poll");
    if (rc <= 0) continue;
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read");
    if (n == 0) return Fail("ended early");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> readHere(const std::string& path, size_t max_bytes) {
  readHeader h;
  UniqueFd fd(openChecked(path.c_str(), max_bytes, h));
  if (!fd.valid()) return std::unexpected(stepError(h, path, max_bytes));
  // The file may still grow while it is read: the limit holds for what is read too.
  return ReadAll(fd.get(), max_bytes, path);
}

Result<std::string> readAs(const std::string& path, const Credentials& as, size_t max_bytes) {
  auto fail = [&](const Error& e) {
    return Wrapped(fmt::format("reading {} as uid {}", path, as.uid), e);
  };
  auto pipe = MakePipe();
  if (!pipe) return fail(pipe.error());
  // Signals stay blocked across the fork so that no handler of ours runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    pipe->first.Reset();
    readInChild(pipe->second.get(), path.c_str(), max_bytes, as);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(Error::FromErrno("fork", "", fork_errno));
  pipe->second.Reset();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kReadAsDeadlineSeconds);
  readHeader h;
  std::string data;
  Status got = readFromChild(pipe->first.get(), &h, sizeof h, deadline);
  if (got && h.step == kOpened) {
    data.resize(static_cast<size_t>(h.size));
    got = readFromChild(pipe->first.get(), data.data(), data.size(), deadline);
  }
  if (!got) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got) return fail(got.error());
  if (h.step != kOpened) {
    Error e = stepError(h, path, max_bytes);
    if (identityStep(h.step)) return fail(e);
    return std::unexpected(e);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error("ended early"));
  return data;
}

}  // namespace

Result<std::string> ReadFileAs(const std::string& path, const std::optional<Credentials>& as,
                               size_t max_bytes) {
  if (!as) return readHere(path, max_bytes);
  return readAs(path, *as, max_bytes);
}

}  // namespace base
