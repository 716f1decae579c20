#include "platform/linux/console_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/linux/sysfs_files.h"

namespace platform {
namespace {

std::optional<uint32_t> ReadActiveUid() {
  auto v = Seat0Value("ACTIVE_UID");
  if (!v) return std::nullopt;
  uint32_t uid;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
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

base::Result<std::string> LinuxUserHome(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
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
