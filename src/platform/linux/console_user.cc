/*
 * Answers who is at seat0, when that may have changed, and where a user's home is. The uid comes
 * from logind's seat file, the name and group from the password database, and the class of the
 * active session tells a greeter from a user. The watcher reports only that something changed, so
 * its caller has to query the user again.
 */
#include "platform/linux/console_user.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/fd.h"
#include "platform/linux/sysfs_files.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

std::optional<uint32_t> ReadActiveUid() {
  auto v = Seat0Value("ACTIVE_UID");
  if (!v) return std::nullopt;
  uint32_t uid;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
  // from_chars stops at the first non-digit without an error, so the end is checked too: "1000x"
  // is refused, not read as 1000.
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<ConsoleUserInfo> LinuxConsoleUser() {
  auto uid = ReadActiveUid();
  if (!uid) return std::nullopt;
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return std::nullopt;
  }
  // A display manager's login screen runs as a system user of its own (gdm, lightdm).
  auto session = Seat0Value("ACTIVE");
  bool greeter = session && SessionValue(*session, "CLASS") == "greeter";
  return ConsoleUserInfo{pw.pw_name, pw.pw_uid, pw.pw_gid, greeter};
}

bool LinuxWatchConsole(std::stop_token st, const std::function<void()>& onChange) {
#ifndef __linux__
  // This backend is built on every host; inotify is Linux's alone.
  (void)st;
  (void)onChange;
  return false;
#else
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return false;
  // logind replaces a seat's file by renaming a fresh one over it.
  const std::string dir = SysPath("/run/systemd/seats");
  if (::inotify_add_watch(watch.get(), dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) <
      0) {
    return false;
  }
  auto pipe = base::MakePipe();
  if (!pipe) return false;
  auto& [wakeRead, wakeWrite] = *pipe;
  if (!base::SetFdFlags(wakeWrite.get(), true)) return false;
  // Declared after the pipe, so it is destroyed first: its destructor waits for a callback running
  // on another thread, and the descriptor is still open while that one writes. If st has already
  // stopped, the callback runs right here.
  std::stop_callback onStop(st, [fd = wakeWrite.get()] {
    char b = 1;
    (void)!::write(fd, &b, 1);
  });
  alignas(struct inotify_event) char buf[4096];
  while (!st.stop_requested()) {
    pollfd p[2] = {{watch.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the caller's backstop poll still runs
    }
    if (st.stop_requested()) break;
    if (p[0].revents == 0) continue;
    // Reading until the non-blocking descriptor has nothing left folds a burst of events into one
    // onChange.
    bool any = false;
    while (::read(watch.get(), buf, sizeof buf) > 0) any = true;
    if (any) onChange();
  }
  return true;
#endif
}

base::Result<std::string> LinuxUserHome(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  // getpwnam_r returns its error number; an unknown name is no error but 0 with a null res,
  // handled below.
  if (rc != 0) {
    return base::Wrapped("resolving home for " + name,
                         base::Error::FromErrno("getpwnam", name, rc));
  }
  if (res == nullptr) {
    return base::Wrapped("resolving home for " + name, base::Error("user: unknown user " + name));
  }
  return std::string(pw.pw_dir);
}

}  // namespace platform
