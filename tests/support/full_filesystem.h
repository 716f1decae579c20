// A filesystem that another user has filled, for the tests of what a full /dev/shm, /tmp
// or home must not silence. Each plays in a forked child with a mount namespace of its
// own, so the small tmpfs it mounts over a shared place is seen by no other process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace testutil {

// What InPrivateTmpfs returns when it cannot make its namespace or its mount (not root,
// a container that forbids it, or not Linux): the test should skip.
inline constexpr int kNoMountNamespace = 77;

// Runs `body` in a forked child whose mount namespace is private and in which
// `mountpoint`, an existing directory, is a fresh tmpfs of `bytes` bytes with mode 1777.
// gtest assertions work in `body`: their messages are printed by the child, and the
// child exits 1 when one failed, else 0. Returns that status, 128 + the signal that ended
// the child, or kNoMountNamespace. Call it while this process runs no thread besides
// the caller's: the child goes on with the caller's thread alone and may start its own.
int InPrivateTmpfs(const std::string& mountpoint, size_t bytes, const std::function<void()>& body);

// Fills the filesystem that holds `path` to its last byte as uid and gid (no
// supplementary groups), writing the new file `path`, which that user must be allowed to
// create. True when the filesystem then has no block left; removing `path` gives them
// back. Needs root.
bool FillAs(uid_t uid, gid_t gid, const std::string& path);

}  // namespace testutil
