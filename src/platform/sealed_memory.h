// Bytes held in sealed memory, for a child process to open by a path: nothing is
// written to any file system, so nothing another user can fill stands in the way, and
// once sealed nobody, this process included, can change them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace platform {

// The error of SealBytes on a host without sealed memory (macOS, or a linux kernel
// before 3.17), as opposed to a call that failed.
inline const base::Error kNoSealedMemory = base::Error::Sentinel("no sealed memory on this host");

// Read-only bytes in memory. Not copyable; its descriptor is close-on-exec, so a child
// sees it only when handed it (base::SpawnOptions::inherit_fds).
class SealedBytes {
 public:
  explicit SealedBytes(base::UniqueFd fd) : fd_(std::move(fd)) {}
  SealedBytes(SealedBytes&&) noexcept = default;
  SealedBytes& operator=(SealedBytes&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The path under which a child that inherited fd() opens the bytes afresh, from their
  // start and whatever user it runs as: "/dev/fd/<n>".
  std::string ChildPath() const;

 private:
  base::UniqueFd fd_;
};

// On linux a memfd named `name` (for /proc listings) holding `bytes`, readable by every
// user (a child that has changed its identity reopens it by path) and sealed against
// writing, growing and shrinking. Errors: kNoSealedMemory, wrapped; "memfd <name>:
// <cause>" when a call fails. Costs a copy of the bytes.
base::Result<SealedBytes> SealBytes(std::string_view name, std::string_view bytes);

}  // namespace platform
