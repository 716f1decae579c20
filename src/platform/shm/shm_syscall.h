// The POSIX shared-memory calls of the ring, and what each host allows on a segment.
// Every name here is given without its slash; the system is handed "/" + name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/error.h"

namespace shm {

// One host's shared-memory calls, as plain functions so that a forked child may call
// them. Linux keeps a segment as a file in a tmpfs: owner and mode change through the
// descriptor, and anyone holding a writable descriptor can shrink it at any time, so a
// reader's mapping can lose its pages under it (SIGBUS). XNU's segments are not files:
// fchown and fchmod on one fail with EINVAL, its owner, group and mode are fixed when it
// is created (the creator's effective uid and gid, the mode as given, no umask), and
// its size can be set once only, rounded up to whole pages (DarwinSegmentSize), so a
// mapping of a sized segment stays whole.
struct Syscalls {
  int (*Open)(const char* sysName, int flags, mode_t mode);
  int (*Unlink)(const char* sysName);
  int (*Truncate)(int fd, off_t size);
  // Makes sure the first `size` bytes of a sized segment have their pages, so that
  // writing them through a mapping cannot fault: a Linux segment is a sparse file in a
  // tmpfs that any user can fill, and a store to a page the tmpfs cannot supply raises
  // SIGBUS. 0, or -1 with errno (ENOSPC when the space is taken). XNU backs a segment
  // with memory, not a filesystem, and has nothing to reserve.
  int (*Reserve)(int fd, off_t size);
  int (*Chown)(int fd, uid_t uid, gid_t gid);
  int (*Chmod)(int fd, mode_t mode);
  // Whether a reader maps the segment (its size cannot change once set) or copies it
  // with pread (it can, and a copy fails where a mapping would fault).
  bool ReadersMap;
};

// The size XNU gives a segment sized `size`: rounded up to whole pages of the kernel's,
// 16 KiB on Apple silicon, so the ring's 96,016 bytes read back as 98,304.
inline constexpr off_t kDarwinShmPage = 16384;
constexpr off_t DarwinSegmentSize(off_t size) {
  return (size + kDarwinShmPage - 1) / kDarwinShmPage * kDarwinShmPage;
}

// Linux's rules.
const Syscalls& LinuxCalls();
// XNU's rules, on any host: on a Mac they are the system's own; elsewhere they are
// imposed on the host's calls, so that this host's tests meet a Mac's refusals.
const Syscalls& DarwinCalls();
// The rules of the host this program runs on.
const Syscalls& HostCalls();

// The user a new segment is made for, who then owns it.
struct Owner {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// A descriptor for "/" + name. Error: shm_open("/name") returned -1 (errnum() keeps
// the system's reason).
base::Result<int> shmOpen(std::string_view name, int flags, mode_t mode,
                          const Syscalls& sys = HostCalls());

// Creates "/" + name afresh (O_CREAT|O_EXCL|O_RDWR, mode 0400) and returns a read-write
// descriptor. With an owner the segment is created by a short-lived child that has taken
// that user's gid, then uid, so it is that user's from birth on every host; without one
// it is the caller's. That user may stop the child: one that has not answered within
// 2 s is killed. Errors: as shmOpen (errnum EEXIST when the name is taken), or
// "creating shm segment as uid %d: %w" when the child cannot become the user or does
// not answer in time ("the creating process did not answer within 2 s", errnum
// ETIMEDOUT; it may have created the segment before it stopped).
base::Result<int> shmCreate(std::string_view name, std::optional<Owner> owner,
                            const Syscalls& sys = HostCalls());

// Removes "/" + name. Error: shm_unlink("/name") returned -1.
base::Status shmUnlink(std::string_view name, const Syscalls& sys = HostCalls());

}  // namespace shm
