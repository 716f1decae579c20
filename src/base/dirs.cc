#include "base/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd.h"

namespace base {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

UniqueFd OpenAt(int parent, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Whether an entry of this directory can only have been put there by root or by us.
bool OnlyOursCanChange(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) < 0) return false;
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the existing component `name` of `parent`. A link is followed only where
// nobody else can have planted it.
Result<UniqueFd> OpenExisting(int parent, const std::string& name, const std::string& sofar) {
  UniqueFd fd = OpenAt(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd.valid()) return fd;
  int err = errno;
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (!OnlyOursCanChange(parent)) {
      return Fail(fmt::format("mkdir {}: symbolic link not followed", sofar));
    }
    fd = OpenAt(parent, name.c_str(), kDirFlags);
    if (fd.valid()) return fd;
    err = errno;
  }
  return std::unexpected(Error::FromErrno("mkdir", sofar, err));
}

// Creates `name` in `parent` with `mode` and opens it.
Result<UniqueFd> Create(int parent, const std::string& name, mode_t mode,
                        const std::string& sofar) {
  if (::mkdirat(parent, name.c_str(), mode) < 0) {
    if (errno != EEXIST) return Errno("mkdir", sofar);
    return OpenExisting(parent, name, sofar);  // made by someone else meanwhile
  }
  // Between mkdirat and this open the parent's owner may have put something else under
  // the name; only the directory this process made is accepted.
  UniqueFd fd = OpenAt(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) < 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return Fail(fmt::format("mkdir {}: replaced while being created", sofar));
  }
  // The umask must not loosen or tighten what the caller asked for.
  if (::fchmod(fd.get(), mode) < 0) return Errno("chmod", sofar);
  return fd;
}

}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return std::unexpected(Error::FromErrno("mkdir", path, ENOENT));
  bool absolute = path.front() == '/';
  UniqueFd dir = OpenAt(AT_FDCWD, absolute ? "/" : ".", kDirFlags);
  if (!dir.valid()) return Errno("open", absolute ? "/" : ".");

  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string name = path.substr(pos, end - pos);
    std::string sofar = path.substr(0, end);
    pos = end + 1;
    if (name.empty() || name == ".") continue;

    auto next = OpenExisting(dir.get(), name, sofar);
    if (!next && next.error().errnum() == ENOENT) next = Create(dir.get(), name, mode, sofar);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return {};
}

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace base
