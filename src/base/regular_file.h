// Files in a directory that another user controls. A root daemon keeps its
// configuration and event log in the console user's ~/.korvalen, where that user may
// plant symbolic links, hard links to system files, FIFOs and huge sparse files. Every
// open there goes through these two calls, relative to an already opened directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// Opens `name` inside the directory `dir_fd` with `flags` (O_CREAT files get 0600),
// never through a symbolic link and without blocking on a FIFO (O_NOFOLLOW and
// O_NONBLOCK are added). The result must be a regular file with no other hard link, so
// nothing elsewhere on the system can be read, written or handed over through it.
// `path` names the file in errors: "open <path>: not a regular file", "open <path>:
// file has other hard links", or the system error (errnum() keeps ENOENT).
//
// With `follow_links` (for a process reading its own files, where a link can show it
// nothing it could not read anyway) a symbolic or hard link is accepted; the file must
// still be regular and the open still never blocks.
Result<UniqueFd> OpenRegularAt(int dir_fd, const char* name, int flags, const std::string& path,
                               bool follow_links = false);

// The whole content of such a file, opened read-only. A file larger than `max_bytes`
// fails with "read <path>: file is larger than the <limit> limit" before anything is
// read, so a sparse file of many gigabytes costs nothing.
Result<std::string> ReadRegularAt(int dir_fd, const char* name, size_t max_bytes,
                                  const std::string& path, bool follow_links = false);

// Reads `fd` to its end. More than `max_bytes` fails with "read <path>: file is larger
// than the <limit> limit" as soon as the excess is read.
Result<std::string> ReadAll(int fd, size_t max_bytes, const std::string& path);

// How ReplaceFileAt sets the new file's permission bits and owner.
struct ReplaceMode {
  mode_t mode = 0600;
  // Take the permission bits of the file replaced instead, when it is a regular file
  // with no other hard link (setuid, setgid and sticky bits never pass on).
  bool keep_mode = false;
  // With keep_mode: its owner too (only root can give a file away).
  bool keep_owner = false;
};

// Replaces `name` in the directory `dir_fd` with `data` so that a reader, a crash or a
// full disk finds the old content or the new, never a torn file. The data goes into a
// fresh file beside it (TempNameFor(name), created with O_EXCL and O_NOFOLLOW at 0600,
// so nobody can have prepared or linked it), which gets its mode and owner through its
// descriptor, is synced, and is renamed over `name`; the directory is synced last. On
// failure the fresh file is removed and `name` is untouched. `path` names the file in
// errors ("write <path>: ...", "rename <path>: ...").
Status ReplaceFileAt(int dir_fd, const char* name, std::string_view data, const ReplaceMode& m,
                     const std::string& path);

// The fresh files of ReplaceFileAt: "." name "." eight lower-case hexadecimal digits
// ".tmp"; IsTempNameFor tells such a name (left by a crash) from any other.
std::string TempNameFor(std::string_view name);
bool IsTempNameFor(std::string_view candidate, std::string_view name);

}  // namespace base
