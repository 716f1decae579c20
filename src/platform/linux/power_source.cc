#include "platform/linux/power_source.h"

#include <charconv>
#include <string>

#include "platform/linux/sysfs_files.h"
#include "platform/sysroot.h"

namespace platform {

int LinuxPowerSourceType() {
  const std::string dir = SysPath("/sys/class/power_supply");
  bool external_seen = false;
  bool battery_seen = false;
  for (const std::string& name : SortedDirNames(dir)) {
    auto type = ReadTrimmedFile(dir + "/" + name + "/type");
    if (!type) continue;
    if (*type == "Battery") {
      battery_seen = true;
      continue;
    }
    if (*type != "Mains" && !type->starts_with("USB")) continue;
    auto online = ReadTrimmedFile(dir + "/" + name + "/online");
    if (!online) continue;
    long value = 0;
    auto [end, ec] = std::from_chars(online->data(), online->data() + online->size(), value);
    // A supply whose state cannot be parsed says nothing either way.
    if (ec != std::errc() || end != online->data() + online->size()) continue;
    if (value != 0) return 1;
    external_seen = true;
  }
  return external_seen || battery_seen ? 0 : -1;
}

}  // namespace platform
