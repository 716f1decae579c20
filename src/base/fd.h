// File descriptors: an owning handle, and the few descriptor calls whose best form
// differs between hosts (close-on-exec pipes, sends that must not raise SIGPIPE).
#pragma once

#include <sys/types.h>

#include <utility>

#include "base/error.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> MakePipe();

// Marks fd close-on-exec and, when nonblocking is set, non-blocking.
Status SetFdFlags(int fd, bool nonblocking);

// Writes all of data, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

// Reserves storage for the first `size` bytes of fd's file (posix_fallocate), so that
// touching them through a mapping cannot fault for want of space: a full tmpfs raises
// SIGBUS on the first write to a page it cannot supply. Returns 0 or an errno value, as
// posix_fallocate does. macOS has no such call and answers EOPNOTSUPP; its shared memory,
// which this is for, is not kept in a filesystem that can fill.
int ReserveFileSpace(int fd, off_t size);

// Sends on a socket without ever raising SIGPIPE; returns bytes sent or -1 with errno.
long SendNoSignal(int fd, const void* data, size_t len);

}  // namespace base
