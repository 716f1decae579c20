/*
 * Gets the running program's path from the system and makes it absolute. systemAnswer holds the
 * part that differs by system; ExecutablePath refuses an empty answer, returns an absolute one as
 * it is and joins a relative one to the current directory.
 */
#include "platform/executable_path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#ifdef __APPLE__
// From libSystem; declared here so no SDK header is needed.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#endif

namespace platform {

namespace {

base::Result<std::string> systemAnswer() {
#ifdef __APPLE__
  uint32_t size = PATH_MAX;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    // The call stored the size it needs.
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
      return base::Fail("_NSGetExecutablePath: buffer too small");
    }
  }
  return std::string(buf.data());
#else
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Errno("readlink", "/proc/self/exe");
    // readlink cuts a long target silently and adds no NUL, so a result that fills the buffer may
    // be incomplete: n == 4096 in 4096 bytes doubles the buffer and reads again.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#endif
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  auto path = systemAnswer();
  if (!path) return path;
  if (path->empty()) return base::Fail("empty executable path");
  if (path->front() == '/') return path;
  std::vector<char> cwd(PATH_MAX);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Errno("getwd");
    cwd.resize(cwd.size() * 2);
  }
  std::string dir(cwd.data());
  std::string rel = *path;
  if (rel.starts_with("./")) rel.erase(0, 2);
  // At the root, dir already ends in the slash.
  return dir == "/" ? "/" + rel : dir + "/" + rel;
}

}  // namespace platform
