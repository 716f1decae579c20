// Directory creation shared by everything that writes files.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates `path` and any missing parents, each new one with exactly `mode` (the umask
// does not apply). Directories that already exist keep their mode; a path that exists
// as something else fails with "mkdir <path>: Not a directory".
//
// Safe for a root process in a directory another user controls: each component is
// created with mkdirat on its open parent and re-opened without following a link, and
// a directory made here must still be a directory owned by this process's effective
// user before its mode is set through the descriptor. Anything else in its place fails
// with "mkdir <path>: replaced while being created". A symbolic link in the path is
// followed only where no other user can have put it (its parent owned by root or by
// this user and writable by neither group nor others); elsewhere it fails with
// "mkdir <path>: symbolic link not followed".
Status MakeDirs(const std::string& path, mode_t mode);

// Where temporary files go: $TMPDIR without its trailing slashes, else /tmp.
std::string TempDir();

}  // namespace base
