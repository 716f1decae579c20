/*
 * Finds the user at the console and gives that user the daemon's configuration directory with a
 * fixed set of files in it. ChownToUser opens each object first, then checks and changes it
 * through the descriptor, so swapping a name in between cannot redirect the change.
 */
#include "core/console_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/log.h"
#include "base/regular_file.h"

namespace core {
namespace {

// The files a daemon keeps in the configuration directory. Nothing else there is ever
// handed over: the user may have put a hard link to a system file beside them.
constexpr const char* kDaemonFiles[] = {"config.json", "events.jsonl", "events.jsonl.1"};

int FchownRetry(int fd, uint32_t uid, uint32_t gid) {
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Made by this process, or already the user's: the only owners a hand-over accepts.
bool OursOrTheirs(const struct stat& st, uint32_t uid) {
  return st.st_uid == ::geteuid() || st.st_uid == uid;
}

}  // namespace

base::Result<platform::ConsoleUserInfo> ConsoleUser() {
  auto user = platform::Host::Default().ConsoleUser();
  if (!user) return base::Fail(kNoConsoleUser);
  return *user;
}

// Trouble with the directory itself is returned as an error. Trouble with a single file is logged
// and skipped, so the remaining files are still handed over.
base::Status ChownToUser(const std::string& path, const platform::ConsoleUserInfo& owner) {
  const platform::ConsoleUserInfo* user = &owner;
  auto handover = [&](const std::string& what) {
    return base::Wrapped(fmt::format("chown {} to {}", what, user->name),
                         base::Error::FromErrno("chown", what, errno));
  };

  base::UniqueFd dir(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir.valid()) return base::Errno("open", path);
  struct stat st;
  if (::fstat(dir.get(), &st) < 0) return base::Errno("stat", path);
  // A directory of a third user is refused before anything is changed.
  if (!OursOrTheirs(st, user->uid)) {
    return base::Fail(fmt::format("chown {} to {}: owned by uid {}", path, user->name, st.st_uid));
  }
  if (FchownRetry(dir.get(), user->uid, user->gid) < 0) return handover(path);

  for (const char* name : kDaemonFiles) {
    std::string file = path + "/" + name;
    // Opened relative to the checked directory, so replacing `path` meanwhile makes no difference;
    // `file` is the full name used in messages.
    auto fd = base::OpenRegularAt(dir.get(), name, O_RDONLY, file);
    if (!fd) {
      // A missing file is normal and passes silently.
      if (fd.error().errnum() != ENOENT) {
        base::log::Warn("could not chown", {{"path", file}, {"error", fd.error()}});
      }
      continue;
    }
    if (::fstat(fd->get(), &st) < 0) {
      base::log::Warn("could not chown",
                      {{"path", file}, {"error", base::Errno("stat", file).error()}});
      continue;
    }
    if (!OursOrTheirs(st, user->uid)) {
      base::log::Warn("could not chown",
                      {{"path", file}, {"error", fmt::format("owned by uid {}", st.st_uid)}});
      continue;
    }
    if (FchownRetry(fd->get(), user->uid, user->gid) < 0) {
      base::log::Warn("could not chown", {{"path", file}, {"error", handover(file).error()}});
    }
  }
  return {};
}

}  // namespace core
