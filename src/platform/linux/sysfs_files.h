// Reading the small text files of sysfs and procfs. Paths are absolute paths already
// joined with the sysroot by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The file's contents with surrounding whitespace removed, or nullopt when it cannot
// be read or holds more than 64 KiB: these files are a few bytes long, and a fake tree
// or a broken driver must not make a poll read without bound.
std::optional<std::string> ReadTrimmedFile(const std::string& path);

// The names of the entries of a directory in byte order; empty when it cannot be read.
std::vector<std::string> SortedDirNames(const std::string& dir);

// The value of `key` in logind's $SYSROOT/run/systemd/seats/seat0 ("KEY=value" lines),
// surrounding whitespace removed; nullopt when the file, the key or a value is missing.
std::optional<std::string> Seat0Value(std::string_view key);

// The value of `key` in logind's record of a session, $SYSROOT/run/systemd/sessions/<id>;
// nullopt as for Seat0Value, and for an id that is not a plain file name.
std::optional<std::string> SessionValue(std::string_view session, std::string_view key);

std::string_view TrimSpace(std::string_view s);

}  // namespace platform
