/*
 * Opens, reads and replaces files by name relative to a directory descriptor; `path` only labels
 * errors. ReadRegularAt builds on OpenRegularAt for the checked descriptor and on ReadAll for the
 * bytes, and the size limit is tested in both steps. ReplaceFileAt writes a temporary file next to
 * the target and renames it over the target last, so each earlier failure leaves the target's
 * content alone. TempNameFor and IsTempNameFor must agree on one name pattern.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace base {
namespace {

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  // Only exact multiples are shortened, so the limit is never rounded: 2048 gives "2 KiB", 1536
  // gives "1536 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<UniqueFd> OpenRegularAt(int dir_fd, const char* name, int flags, const std::string& path,
                               bool follow_links) {
  if (!follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, name, flags | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Errno("open", path);
  // The checks use the open descriptor, not the name, so a file swapped in after the open cannot
  // pass for the one checked.
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return Errno("stat", path);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  if (!follow_links && st.st_nlink > 1)
    return Fail(fmt::format("open {}: file has other hard links", path));
  return fd;
}

Result<std::string> ReadRegularAt(int dir_fd, const char* name, size_t max_bytes,
                                  const std::string& path, bool follow_links) {
  auto fd = OpenRegularAt(dir_fd, name, O_RDONLY, path, follow_links);
  if (!fd) return std::unexpected(fd.error());
  auto too_large = [&] {
    return Fail(
        fmt::format("read {}: file is larger than the {} limit", path, SizeText(max_bytes)));
  };
  struct stat st;
  if (::fstat(fd->get(), &st) < 0) return Errno("stat", path);
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();

  // The file may still grow while it is read: the limit holds for what is read too.
  return ReadAll(fd->get(), max_bytes, path);
}

Result<std::string> ReadAll(int fd, size_t max_bytes, const std::string& path) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", path);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk is appended: with a limit of 10000, a second chunk of 1808 bytes
    // after 8192 still passes and one of 1809 fails.
    if (text.size() > max_bytes) {
      return Fail(
          fmt::format("read {}: file is larger than the {} limit", path, SizeText(max_bytes)));
    }
  }
  return text;
}

namespace {
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

std::string TempNameFor(std::string_view name) {
  static thread_local std::random_device rd;
  return fmt::format(".{}.{:08x}{}", name, rd(), kTempSuffix);
}

bool IsTempNameFor(std::string_view candidate, std::string_view name) {
  // For "a.json" the prefix is 8 long, the digits sit at 8 to 15 and the whole name has 20
  // characters. The length test comes first so that the indexing below stays in range.
  const size_t prefix = 1 + name.size() + 1;
  if (candidate.size() != prefix + 8 + kTempSuffix.size()) return false;
  if (candidate[0] != '.' || candidate.substr(1, name.size()) != name ||
      candidate[prefix - 1] != '.' || !candidate.ends_with(kTempSuffix)) {
    return false;
  }
  return std::ranges::all_of(candidate.substr(prefix, 8), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
}

Status ReplaceFileAt(int dir_fd, const char* name, std::string_view data, const ReplaceMode& m,
                     const std::string& path) {
  std::string tmp_name;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp_name = TempNameFor(name);
    raw = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    // Only a name collision is worth another random name; other errors end the loop with errno
    // intact for the report.
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return Errno("open", path);
  UniqueFd fd(raw);
  // `err` is passed by value because closing and unlinking may overwrite errno.
  auto fail = [&](const char* op, int err) {
    fd.Reset();
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return std::unexpected(Error::FromErrno(op, path, err));
  };

  mode_t mode = m.mode & 07777;
  struct stat old;
  if (m.keep_mode && ::fstatat(dir_fd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode) && old.st_nlink == 1) {
    // The owner goes first: a change of owner may clear mode bits.
    if (m.keep_owner) (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    // Dropping the special bits turns an old 04755 into 0755.
    mode = old.st_mode & 0777;
  }
  if (::fchmod(fd.get(), mode) < 0) return fail("chmod", errno);
  if (auto st = WriteAll(fd.get(), data); !st) return fail("write", st.error().errnum());
  // Synced before the rename; otherwise a crash could leave the name pointing at data that never
  // reached the disk.
  if (::fsync(fd.get()) < 0) return fail("sync", errno);
  // Release gives up ownership first, so the descriptor is not closed a second time, even when
  // fail runs.
  if (::close(fd.Release()) < 0) return fail("close", errno);
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name) < 0) return fail("rename", errno);
  ::fsync(dir_fd);
  return {};
}

}  // namespace base
