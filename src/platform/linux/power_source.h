// The linux answer to "is the machine on AC power", from the power-supply class of sysfs.
#pragma once

namespace platform {

// $SYSROOT/sys/class/power_supply/*: 1 when a supply whose type is "Mains" or begins
// with "USB" reports a non-zero "online" (1 fixed, 2 programmable); 0 when such supplies
// are present but none is online, or a "Battery" is present; -1 when nothing is readable.
int LinuxPowerSourceType();

}  // namespace platform
