// Chooses the backend of the hardware queries by host.
#include "platform/hardware.h"

#ifdef __APPLE__
#include "platform/darwin/backend.h"
#else
#include "platform/linux/clamshell.h"
#include "platform/linux/power_source.h"
#include "platform/linux/usb_devices.h"
#endif

namespace platform {

#ifdef __APPLE__
int PowerSourceType() { return DarwinPowerSourceType(); }
int ClamshellState() { return DarwinClamshellState(); }
// The includes above sit under the same condition as these wrappers, so a build sees the names of
// one backend only. A new query needs a wrapper in both branches, or one of the two systems fails
// to link.
int ListUSBDevices(usb_device_info* devices, int capacity) {
  return DarwinListUSBDevices(devices, capacity);
}
#else
int PowerSourceType() { return LinuxPowerSourceType(); }
int ClamshellState() { return LinuxClamshellState(); }
int ListUSBDevices(usb_device_info* devices, int capacity) {
  return LinuxListUSBDevices(devices, capacity);
}
#endif

}  // namespace platform
