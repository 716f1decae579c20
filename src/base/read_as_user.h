// Reading a file with another user's rights. A root daemon that reads a path a user
// named must not lend that user root's rights, and cannot switch its own identity for
// one read (it has other threads, and macOS has no per-thread file-system identity): a
// forked child takes on the user's identity, opens and checks the file, and streams the
// bytes back through a pipe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/subprocess.h"

namespace base {

// The whole content of the file at `path` (followed through symbolic links: whatever
// it reaches is read with the reader's own rights), which must be a regular file with
// no other hard link and at most `max_bytes` long. It is opened without blocking, so a
// FIFO or a device never holds the reader. With `as` set (only root may) the file is
// opened and read by a child running with those groups, gid and uid; otherwise by this
// process. Errors: the system error of the open ("open <path>: ..."), "open <path>: not
// a regular file", "open <path>: file has other hard links", "read <path>: file is
// larger than the <limit> limit", "read <path>: ..."; with `as`, also "reading <path>
// as uid <n>: <cause>" when the child cannot take on the identity, fails, or has not
// finished within kReadAsDeadline (the user may stop it).
Result<std::string> ReadFileAs(const std::string& path, const std::optional<Credentials>& as,
                               size_t max_bytes);

inline constexpr int kReadAsDeadlineSeconds = 10;

}  // namespace base
