// The file operations of installation. Every write goes to a new file beside its target
// that is renamed over it, so a running daemon or the service manager never sees a
// half-written program or service file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace service {

// The whole content of a file.
base::Result<std::string> readWholeFile(const std::string& path);

// Writes data to a new file in path's directory with `mode`, syncs it and renames it
// over path. On failure the new file is removed and path is untouched.
base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode);

// Removes a file; one that does not exist is no error.
base::Status removeFile(const std::string& path);

// Removes path and everything below it. Symbolic links are removed, never followed. A
// path that does not exist is no error.
base::Status removeAll(const std::string& path);

}  // namespace service
