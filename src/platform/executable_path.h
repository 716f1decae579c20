// The path of the running program's file.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The absolute path of the running executable as the system reports it: /proc/self/exe
// on linux, _NSGetExecutablePath on macOS. A relative answer is made absolute against
// the current directory (the program never changes it, so this is the starting one).
// Symbolic links other than /proc's own are not resolved.
base::Result<std::string> ExecutablePath();

}  // namespace platform
