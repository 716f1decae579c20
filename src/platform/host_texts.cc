/*
 * Holds one constant set of texts per host kind and returns a reference to it.
 */
#include "platform/host_texts.h"

namespace platform {

const HostTexts& TextsFor(HostKind kind) {
  // The strings are matched to the fields by position; swapping two still compiles, as they share
  // one type.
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
  return kind == HostKind::kDarwin ? kDarwin : kLinux;
}

}  // namespace platform
