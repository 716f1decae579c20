// The user-facing texts that name the machine or its service manager. The macOS build
// says "Mac" and "launchd"; the linux build says "machine", "laptops" and "systemd".
// Texts are chosen by host here, and only here, so the rest of the program stays the
// same on both.
#pragma once

namespace platform {

enum class Host { kDarwin, kLinux };

// The host this build runs on.
Host ThisHost();

struct HostTexts {
  const char* root_help;          // the program's one-line description
  const char* install_service;    // one-line help of install-service
  const char* uninstall_service;  // one-line help of uninstall-service
  const char* this_machine;       // "this Mac", as in "... this Mac likely has no ..."
  const char* desktop_machine;    // "desktop Mac", a machine without a lid
};

// The texts of `host`; static storage, safe from any thread.
const HostTexts& TextsFor(Host host = ThisHost());

}  // namespace platform
