#include "accel/shm/shm_syscall.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/fd.h"

namespace shm {
namespace {

std::string slashed(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 1);
  s.push_back('/');
  s.append(name);
  return s;
}

// The system name as a C string. A name with a NUL in it would silently name another
// segment, so it is refused (nullopt).
std::optional<std::string> cString(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return slashed(name);
}

// Double-quoted with backslash escapes, as the error texts show names.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Error callError(std::string_view call, std::string_view sysName, int rc, int errnum) {
  return base::Error::WrapText(fmt::format("{}({}) returned {}", call, quote(sysName), rc),
                               base::Error::FromErrno(call, sysName, errnum));
}

}  // namespace

base::Result<int> shmOpen(std::string_view name, int flags, mode_t mode) {
  std::optional<std::string> sys = cString(name);
  if (!sys) return std::unexpected(callError("shm_open", slashed(name), -1, EINVAL));
  int fd = ::shm_open(sys->c_str(), flags, mode);
  if (fd < 0) return std::unexpected(callError("shm_open", *sys, fd, errno));
  // glibc opens with O_CLOEXEC already; other hosts may not.
  (void)base::SetFdFlags(fd, false);
  return fd;
}

base::Status shmUnlink(std::string_view name) {
  std::optional<std::string> sys = cString(name);
  if (!sys) return std::unexpected(callError("shm_unlink", slashed(name), -1, EINVAL));
  int rc = ::shm_unlink(sys->c_str());
  if (rc != 0) return std::unexpected(callError("shm_unlink", *sys, rc, errno));
  return {};
}

}  // namespace shm
