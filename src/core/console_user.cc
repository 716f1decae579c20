#include "core/console_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/log.h"

namespace core {
namespace {

int ChownNoFollow(int dirfd, const char* name, uint32_t uid, uint32_t gid) {
  int rc;
  do {
    rc = ::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

base::Result<platform::ConsoleUserInfo> ConsoleUser() {
  auto user = platform::GetConsoleUser();
  if (!user) return base::Fail(kNoConsoleUser);
  return *user;
}

base::Result<std::string> consoleUserHome() {
  auto user = ConsoleUser();
  if (!user) return std::unexpected(user.error());
  return platform::UserHome(user->name);
}

base::Status ChownToConsoleUser(const std::string& path) {
  auto user = ConsoleUser();
  if (!user) return std::unexpected(user.error());
  if (ChownNoFollow(AT_FDCWD, path.c_str(), user->uid, user->gid) < 0) {
    return base::Wrapped(fmt::format("chown {} to {}", path, user->name),
                         base::Error::FromErrno("chown", path, errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return base::Errno("open", path);
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (ChownNoFollow(::dirfd(dir), e->d_name, user->uid, user->gid) < 0) {
      base::log::Warn("could not chown",
                      {{"path", name}, {"error", base::Error::FromErrno("chown", name, errno)}});
    }
  }
  ::closedir(dir);
  return {};
}

}  // namespace core
