#include "base/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace base {

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) < 0) {
    int err = errno;
    // Lost a race with another creator, or a trailing slash: fine if it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", path, err));
  }
  // The umask must not loosen or tighten what the caller asked for.
  if (::chmod(path.c_str(), mode) < 0) return Errno("chmod", path);
  return {};
}

}  // namespace base
