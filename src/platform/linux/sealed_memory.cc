#include "platform/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace platform {

std::string SealedBytes::ChildPath() const { return fmt::format("/dev/fd/{}", fd_.get()); }

#if defined(__linux__) && defined(MFD_ALLOW_SEALING) && defined(F_ADD_SEALS)

base::Result<SealedBytes> SealBytes(std::string_view name, std::string_view bytes) {
  const std::string what = fmt::format("memfd {}", name);
  base::UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    if (errno == ENOSYS || errno == EINVAL) {
      return std::unexpected(base::Error::WrapText(what, kNoSealedMemory));
    }
    return base::Wrapped(what, base::Error::FromErrno("memfd_create", "", errno));
  }
  if (auto w = base::WriteAll(fd.get(), bytes); !w) return base::Wrapped(what, w.error());
  // A player that runs as the console user reopens it through /dev/fd, which checks
  // the mode like any file's: read for everyone, and the seals keep it as written.
  if (::fchmod(fd.get(), 0444) < 0) {
    return base::Wrapped(what, base::Error::FromErrno("fchmod", "", errno));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) <
      0) {
    return base::Wrapped(what, base::Error::FromErrno("fcntl F_ADD_SEALS", "", errno));
  }
  return SealedBytes(std::move(fd));
}

#else

base::Result<SealedBytes> SealBytes(std::string_view name, std::string_view) {
  return std::unexpected(base::Error::WrapText(fmt::format("memfd {}", name), kNoSealedMemory));
}

#endif

}  // namespace platform
