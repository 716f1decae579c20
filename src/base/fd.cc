/*
 * Thin wrappers over descriptor calls that report failure to the caller as a Status, an errno
 * value or -1.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void UniqueFd::Reset(int fd) {
  // Passing the descriptor already held would close it and keep its stale number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status SetFdFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return Errno("fcntl");
  if (nonblocking) {
    // F_SETFL replaces the status flags as a set, so the current ones are read first and kept.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Errno("fcntl");
  }
  return {};
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) < 0) return Errno("pipe");
#else
  if (::pipe(fds) < 0) return Errno("pipe");
  for (int fd : fds) {
    if (auto st = SetFdFlags(fd, false); !st) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(st.error());
    }
  }
#endif
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    // After a short write of 4 bytes out of 10, the loop goes on with the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int ReserveFileSpace(int fd, off_t size) {
#ifdef __APPLE__
  (void)fd;
  (void)size;
  return EOPNOTSUPP;
#else
  int rc;
  // posix_fallocate returns its error instead of setting errno, so the result itself is compared.
  while ((rc = ::posix_fallocate(fd, 0, size)) == EINTR) {
  }
  return rc;
#endif
}

long SendNoSignal(int fd, const void* data, size_t len) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, len, MSG_NOSIGNAL);
#else
  // The socket carries SO_NOSIGPIPE (set when it is accepted or connected).
  return ::send(fd, data, len, 0);
#endif
}

}  // namespace base
