// The linux USB device listing, from the USB bus in sysfs.
#pragma once

#include "platform/host.h"

namespace platform {

// $SYSROOT/sys/bus/usb/devices/* in name order, skipping interfaces (names holding ':')
// and entries without a hexadecimal idVendor and idProduct. The name is the trimmed
// "product" file, cut to fit the record at a character boundary, empty when absent.
// Fills at most capacity records and returns how many it filled.
int LinuxListUSBDevices(usb_device_info* devices, int capacity);

}  // namespace platform
