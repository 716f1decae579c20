#include "platform/host_texts.h"

namespace platform {

Host ThisHost() {
#ifdef __APPLE__
  return Host::kDarwin;
#else
  return Host::kLinux;
#endif
}

const HostTexts& TextsFor(Host host) {
  static constexpr HostTexts kDarwin{
      "Motion-sensing theft guard for Apple-silicon Mac laptops",
      "Install and load the launchd service",
      "Unload and remove the launchd service",
      "this Mac",
      "desktop Mac",
  };
  static constexpr HostTexts kLinux{
      "Motion-sensing theft guard for laptops",
      "Install and enable the systemd service",
      "Disable and remove the systemd service",
      "this machine",
      "desktop machine",
  };
  return host == Host::kDarwin ? kDarwin : kLinux;
}

}  // namespace platform
