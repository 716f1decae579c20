// The directory that stands in for "/" for every file the linux backend reads from
// sysfs, procfs and /run: $KORVALEN_SYSROOT, or "/" when unset or empty. Tests point it
// at a small fake tree. It never affects where Korvalen writes.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {

inline std::string SysRoot() {
  const char* v = std::getenv("KORVALEN_SYSROOT");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("/");
}

// SysRoot() joined with an absolute path such as "/sys/class/power_supply".
inline std::string SysPath(std::string_view abs) {
  std::string root = SysRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return std::string(abs);
  return root + std::string(abs);
}

}  // namespace platform
