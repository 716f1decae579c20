// The linux answer to "is the machine on AC power", from the power-supply class of sysfs.
#pragma once

#include <optional>

#include "platform/host.h"

namespace platform {

// $SYSROOT/sys/class/power_supply/*: 1 when a supply whose type is "Mains" or begins
// with "USB" reports a non-zero "online" (1 fixed, 2 programmable); 0 when such supplies
// are present but none is online, or a "Battery" is present; -1 when nothing is readable.
int LinuxPowerSourceType();

// The first supply of type "Battery" (name order) with a readable "capacity" (0 to 100,
// clamped): its charge, discharging when its "status" is "Discharging". nullopt when
// there is none.
std::optional<BatteryReading> LinuxBattery();

}  // namespace platform
