/*
 * Turns small system text files and directory listings into strings, with nullopt as the one
 * answer for every way a file read can fail. KeyValue scans line by line what ReadTrimmedFile
 * returns, and Seat0Value and SessionValue only choose the path it scans. Those two join the
 * sysroot themselves through SysPath, while ReadTrimmedFile and SortedDirNames use the path as
 * given.
 */
#include "platform/linux/sysfs_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/fd.h"
#include "base/regular_file.h"
#include "platform/sysroot.h"

namespace platform {

namespace {
constexpr size_t kMaxFileSize = 64 * 1024;
}

// The result is a view into the characters of s, so it must not outlive them; the callers here
// copy it into a string before their buffer goes.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> ReadTrimmedFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto data = base::ReadAll(fd.get(), kMaxFileSize, path);
  if (!data) return std::nullopt;
  return std::string(TrimSpace(*data));
}

namespace {

// The value of `key` in a file of "KEY=value" lines, as logind writes them.
std::optional<std::string> KeyValue(const std::string& path, std::string_view key) {
  auto text = ReadTrimmedFile(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On a last line without a line feed nl is npos: the line was all of rest, and removing
    // rest.size() ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The size test keeps line[key.size()] in range, and the '=' test keeps a key from matching a
    // longer one: "UID" does not match "UID_MAX=5".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view v = TrimSpace(line.substr(key.size() + 1));
      // An empty value ends the search as missing, even if a later line repeats the key.
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Seat0Value(std::string_view key) {
  return KeyValue(SysPath("/run/systemd/seats/seat0"), key);
}

std::optional<std::string> SessionValue(std::string_view session, std::string_view key) {
  // A session id is a file name of logind's: letters, digits and '_' (c2, 12, _3).
  if (session.empty() || session.size() > 64) return std::nullopt;
  // Refusing '/' and '.' keeps the joined path inside the sessions directory. The cast is needed
  // because isalnum is undefined for a negative char.
  for (char c : session) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  return KeyValue(SysPath("/run/systemd/sessions/" + std::string(session)), key);
}

std::vector<std::string> SortedDirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // An error part way through ends the loop, and the names gathered so far are still returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
