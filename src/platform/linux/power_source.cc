/*
 * Answers whether external power is online and how full the battery is, by reading small text
 * files under the power-supply directory. Both queries walk the supplies in sorted name order and
 * skip entries they cannot read or parse. Nothing is cached, so each call reads the files afresh.
 */
#include "platform/linux/power_source.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/linux/sysfs_files.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

std::optional<long> parseWhole(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the text: "1x" and empty text both give nullopt, as does overflow.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int LinuxPowerSourceType() {
  const std::string dir = SysPath("/sys/class/power_supply");
  bool external_seen = false;
  bool battery_seen = false;
  for (const std::string& name : SortedDirNames(dir)) {
    auto type = ReadTrimmedFile(dir + "/" + name + "/type");
    if (!type) continue;
    if (*type == "Battery") {
      // The walk goes on, since a later supply may still be online.
      battery_seen = true;
      continue;
    }
    if (*type != "Mains" && !type->starts_with("USB")) continue;
    auto online = ReadTrimmedFile(dir + "/" + name + "/online");
    if (!online) continue;
    // A supply whose state cannot be parsed says nothing either way.
    auto value = parseWhole(*online);
    if (!value) continue;
    if (*value != 0) return 1;
    external_seen = true;
  }
  // An offline mains supply or a lone battery gives 0; -1 means that neither was found.
  return external_seen || battery_seen ? 0 : -1;
}

std::optional<BatteryReading> LinuxBattery() {
  const std::string dir = SysPath("/sys/class/power_supply");
  for (const std::string& name : SortedDirNames(dir)) {
    const std::string supply = dir + "/" + name;
    // A missing type file compares unequal to "Battery", so that supply is skipped too.
    if (ReadTrimmedFile(supply + "/type") != "Battery") continue;
    auto capacity = ReadTrimmedFile(supply + "/capacity");
    auto percent = capacity ? parseWhole(*capacity) : std::nullopt;
    if (!percent) continue;
    // Clamped while still a long, so narrowing to int cannot overflow; 104 reads as 100. An
    // unreadable status counts as not discharging.
    return BatteryReading{static_cast<int>(std::clamp(*percent, 0L, 100L)),
                          ReadTrimmedFile(supply + "/status") == "Discharging"};
  }
  return std::nullopt;
}

}  // namespace platform
