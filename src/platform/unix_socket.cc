/*
 * Builds Unix stream sockets from shared helpers: one fills in the address, another creates a
 * close-on-exec descriptor, with flags at creation where the platform has them and separate calls
 * where it does not. Listening and dialling both start with these two, while accepting applies the
 * same settings to the descriptor the kernel returns. Dialling connects in non-blocking mode so
 * that it can keep to a timeout, then switches the socket to blocking.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// Returns the length to give bind or connect, counting the final NUL: a 10-byte path gives the
// offset of sun_path plus 11. A path with a NUL inside is refused, since the kernel would end the
// name there and use a different file.
base::Result<socklen_t> FillAddr(const std::string& path, sockaddr_un& addr) {
  // Zeroing also supplies the NUL that ends the path, as the memcpy below copies none.
  addr = {};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for that NUL: where sun_path holds 108 bytes, as on Linux, the
  // longest path accepted is 107.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
      path.find('\0') != std::string::npos) {
    return base::Fail("invalid socket path (empty or too long)");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Where the option exists, a write to a closed peer then fails with EPIPE instead of raising
// SIGPIPE; elsewhere this does nothing.
void SetNoSigPipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

base::Result<base::UniqueFd> NewStreamSocket(bool nonblocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  base::UniqueFd fd(::socket(AF_UNIX, type, 0));
  if (!fd.valid()) return base::Errno("socket");
#else
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return base::Errno("socket");
  if (auto st = base::SetFdFlags(fd.get(), nonblocking); !st) return base::Fail(st.error());
#endif
  SetNoSigPipe(fd.get());
  return fd;
}

base::Status SetBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK alone and keeps the other status flags.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) return base::Errno("fcntl");
  return {};
}

}  // namespace

base::Result<base::UniqueFd> ListenUnix(const std::string& path) {
  auto wrap = [&](const base::Error& e) { return base::Wrapped("listen unix " + path, e); };
  sockaddr_un addr;
  auto len = FillAddr(path, addr);
  if (!len) return wrap(len.error());
  auto fd = NewStreamSocket(true);
  if (!fd) return wrap(fd.error());
#ifdef __linux__
  // Linux creates the socket file with the mode of the socket's inode (less the umask),
  // so the file never exists with a mode wider than its owner's.
  ::fchmod(fd->get(), 0600);
#endif
  // Fails with EADDRINUSE when anything already exists at the path, a left-over socket file
  // included.
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), *len) < 0) {
    return wrap(base::Error::FromErrno("bind", "", errno));
  }
  if (::listen(fd->get(), SOMAXCONN) < 0) {
    // Saved first because unlink may overwrite errno. The file has to go since bind has already
    // created it.
    int err = errno;
    ::unlink(path.c_str());
    return wrap(base::Error::FromErrno("listen", "", err));
  }
  return std::move(*fd);
}

base::Result<base::UniqueFd> AcceptUnix(int listen_fd) {
#if defined(__linux__) && defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  // Setting the flags in the call itself leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  base::UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) return base::Errno("accept");
#else
  base::UniqueFd fd(::accept(listen_fd, nullptr, nullptr));
  if (!fd.valid()) return base::Errno("accept");
  if (auto st = base::SetFdFlags(fd.get(), true); !st) return base::Fail(st.error());
#endif
  SetNoSigPipe(fd.get());
  return fd;
}

base::Result<base::UniqueFd> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  auto wrap = [&](const base::Error& e) { return base::Wrapped("dial unix " + path, e); };
  sockaddr_un addr;
  auto len = FillAddr(path, addr);
  if (!len) return wrap(len.error());
  auto fd = NewStreamSocket(true);
  if (!fd) return wrap(fd.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at zero because a negative timeout would make poll wait for ever.
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  for (;;) {
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), *len) == 0) break;
    int err = errno;
    if (err == EAGAIN) {
      // Linux: the listener's backlog is full. Try again until the time is up.
      if (left_ms() == 0) return wrap(base::Error::FromErrno("connect", "", EAGAIN));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // An interrupted non-blocking connect goes on in the background, like EINPROGRESS.
    if (err != EINPROGRESS && err != EINTR) return wrap(base::Error::FromErrno("connect", "", err));
    pollfd p{fd->get(), POLLOUT, 0};
    int r;
    do {
      // The time left is worked out anew after each interruption, so signals cannot stretch the
      // timeout.
      r = ::poll(&p, 1, left_ms());
    } while (r < 0 && errno == EINTR);
    if (r == 0) return wrap(base::Error::FromErrno("connect", "", ETIMEDOUT));
    if (r < 0) return wrap(base::Error::FromErrno("poll", "", errno));
    // Writable means only that the attempt has ended; SO_ERROR tells how, with zero for connected.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) soerr = errno;
    if (soerr != 0) return wrap(base::Error::FromErrno("connect", "", soerr));
    break;
  }
  if (auto st = SetBlocking(fd->get()); !st) return wrap(st.error());
  return std::move(*fd);
}

}  // namespace platform
