// Directory creation shared by everything that writes files.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates `path` and any missing parents, each new one with exactly `mode` (the umask
// does not apply). Directories that already exist keep their mode; a path that exists as something else fails with
// "mkdir <path>: Not a directory".
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace base
