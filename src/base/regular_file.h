// Files in a directory that another user controls. A root daemon keeps its
// configuration and event log in the console user's ~/.korvalen, where that user may
// plant symbolic links, hard links to system files, FIFOs and huge sparse files. Every
// open there goes through these two calls, relative to an already opened directory.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// Opens `name` inside the directory `dir_fd` with `flags` (O_CREAT files get 0600),
// never through a symbolic link and without blocking on a FIFO (O_NOFOLLOW and
// O_NONBLOCK are added). The result must be a regular file with no other hard link, so
// nothing elsewhere on the system can be read, written or handed over through it.
// `path` names the file in errors: "open <path>: not a regular file", "open <path>:
// file has other hard links", or the system error (errnum() keeps ENOENT).
Result<UniqueFd> OpenRegularAt(int dir_fd, const char* name, int flags, const std::string& path);

// The whole content of such a file, opened read-only. A file larger than `max_bytes`
// fails with "read <path>: file is larger than the <limit> limit" before anything is
// read, so a sparse file of many gigabytes costs nothing.
Result<std::string> ReadRegularAt(int dir_fd, const char* name, size_t max_bytes,
                                  const std::string& path);

}  // namespace base
