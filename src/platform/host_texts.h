// The user-facing texts that name the machine or its service manager. The macOS build
// says "Mac" and "launchd"; the linux build says "machine", "laptops" and "systemd".
// Texts are chosen by host kind here, and only here, so the rest of the program stays
// the same on both.
#pragma once

#include "platform/host.h"

namespace platform {

struct HostTexts {
  const char* root_help;          // the program's one-line description
  const char* install_service;    // one-line help of install-service
  const char* uninstall_service;  // one-line help of uninstall-service
  const char* this_machine;       // "this Mac", as in "... this Mac likely has no ..."
  const char* desktop_machine;    // "desktop Mac", a machine without a lid
};

// The texts of `kind`; static storage, safe from any thread.
const HostTexts& TextsFor(HostKind kind);

// The texts of `host`'s kind.
inline const HostTexts& TextsFor(Host& host) { return TextsFor(host.Kind()); }

}  // namespace platform
