#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<UniqueFd> OpenRegularAt(int dir_fd, const char* name, int flags, const std::string& path) {
  UniqueFd fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Errno("open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return Errno("stat", path);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  if (st.st_nlink > 1) return Fail(fmt::format("open {}: file has other hard links", path));
  return fd;
}

Result<std::string> ReadRegularAt(int dir_fd, const char* name, size_t max_bytes,
                                  const std::string& path) {
  auto fd = OpenRegularAt(dir_fd, name, O_RDONLY, path);
  if (!fd) return std::unexpected(fd.error());
  auto too_large = [&] {
    return Fail(
        fmt::format("read {}: file is larger than the {} limit", path, SizeText(max_bytes)));
  };
  struct stat st;
  if (::fstat(fd->get(), &st) < 0) return Errno("stat", path);
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();

  // The file may still grow while it is read: the limit holds for what is read too.
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", path);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) return too_large();
  }
  return text;
}

}  // namespace base
