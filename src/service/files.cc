/*
 * Reads, replaces and removes files by path, reporting failures as errors that carry the path.
 * Replacement works through a descriptor of the parent directory, and tree removal calls itself
 * for each entry before removing the directory.
 */
#include "service/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/regular_file.h"

namespace service {

namespace {

// The largest file installation reads: the program itself, with room to grow.
constexpr size_t kMaxReadBytes = size_t{1} << 30;

// Gives "/a" for "/a/b", "/" for "/b" and "." for a bare "b", so the result can always be opened
// as a directory path.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Errno("open", path);
  return base::ReadAll(fd.get(), kMaxReadBytes, path);
}

base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = parentOf(path);
  // O_NOFOLLOW refuses a parent that is itself a symbolic link; links earlier in the path are
  // still followed.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.valid()) return base::Errno("open", dir);
  return base::ReplaceFileAt(dfd.get(), baseOf(path).c_str(), data, base::ReplaceMode{.mode = mode},
                             path);
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return base::Errno("remove", path);
  return {};
}

base::Status removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return {};
    return base::Errno("lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) return removeFile(path);

  // Names are copied and the directory closed before recursing, so deep trees do not hold one open
  // descriptor per level and nothing is deleted during the listing.
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return base::Errno("open", path);
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved at once because closedir may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(base::Error::FromErrno("readdir", path, err));
  }
  for (const auto& n : names) {
    // The first failure stops the removal, leaving the remaining entries in place.
    if (auto r = removeAll(path + "/" + n); !r) return r;
  }
  if (::rmdir(path.c_str()) < 0 && errno != ENOENT) return base::Errno("remove", path);
  return {};
}

}  // namespace service
