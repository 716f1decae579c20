/*
 * Chooses the host for the system the program was built for, and holds what the hosts share:
 * deciding whose output a volume call reaches, with the backend's callback doing the work.
 */
#include "platform/host.h"

#include <cstdlib>

#include "base/build_os.h"
#include "platform/darwin/host.h"
#include "platform/linux/host.h"

namespace platform {

Host& Host::Default() {
  // Never destroyed: threads that outlive main may still ask.
  if constexpr (base::kBuiltForMacOS) {
    static Host* const host = new DarwinHost(darwin::DefaultFrameworks());
    return *host;
  } else {
    static Host* const host = new LinuxHost();
    return *host;
  }
}

base::Result<OutputVolume> Host::ReadVolumeOf(const std::optional<ConsoleUserInfo>& owner,
                                              const VolumeRead& read) {
  const bool root = IsRoot();
  // A process that is not root passes nullopt, whatever owner it was given. The answer still
  // carries owner, so a later write as root reaches the same user.
  auto volume = read(root, root ? owner : std::nullopt);
  if (volume) volume->owner = owner;
  return volume;
}

base::Status Host::WriteVolumeOf(const OutputVolume& volume, const VolumeWrite& write) {
  const bool root = IsRoot();
  return write(root, root ? volume.owner : std::nullopt);
}

base::Result<std::string> ProcessHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

}  // namespace platform
