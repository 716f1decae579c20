#include "service/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"

namespace service {

namespace {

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
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno("read", path);
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  return data;
}

base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = parentOf(path) + "/." + baseOf(path) + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.valid()) return base::Errno("open", path);
  auto fail = [&](std::unexpected<base::Error> e) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd.get(), mode) < 0) return fail(base::Errno("chmod", tmp));
  if (auto w = base::WriteAll(fd.get(), data); !w) {
    return fail(std::unexpected(base::Error::Wrap("write " + tmp, w.error())));
  }
  if (::fsync(fd.get()) < 0) return fail(base::Errno("sync", tmp));
  if (::close(fd.Release()) < 0) return fail(base::Errno("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    return fail(std::unexpected(base::Error::FromErrno("rename", tmp + " " + path, errno)));
  }
  return {};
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

  std::vector<std::string> names;
  {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return base::Errno("open", path);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(base::Error::FromErrno("readdir", path, err));
  }
  for (const auto& n : names) {
    if (auto r = removeAll(path + "/" + n); !r) return r;
  }
  if (::rmdir(path.c_str()) < 0 && errno != ENOENT) return base::Errno("remove", path);
  return {};
}

}  // namespace service
