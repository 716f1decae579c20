// Chooses the backend of the hardware queries by host.
#include "platform/hardware.h"

#ifndef __APPLE__
#include "platform/linux/clamshell.h"
#include "platform/linux/power_source.h"
#include "platform/linux/usb_devices.h"
#endif

namespace platform {

#ifdef __APPLE__
// The IOKit queries are not part of this build yet; until they are, macOS answers
// "cannot tell" and an empty listing, which the triggers handle as a desktop without a
// lid, a machine on battery and no devices.
int PowerSourceType() { return -1; }
int ClamshellState() { return -1; }
int ListUSBDevices(usb_device_info*, int) { return 0; }
#else
int PowerSourceType() { return LinuxPowerSourceType(); }
int ClamshellState() { return LinuxClamshellState(); }
int ListUSBDevices(usb_device_info* devices, int capacity) {
  return LinuxListUSBDevices(devices, capacity);
}
#endif

}  // namespace platform
