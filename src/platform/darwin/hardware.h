// The hardware state the power, lid and USB triggers poll, on macOS: the I/O registry,
// the power-source services and the USB device list. Each call asks the system again;
// any thread may call them. Every CoreFoundation and I/O Kit object a call obtains is
// released before it returns.
#pragma once

#include "platform/darwin/frameworks.h"
#include "platform/host.h"

namespace platform::darwin {

// The first "AppleClamshellState" found searching the registry's "IOService" plane
// recursively from its root: 1 closed, 0 open (also for a value that is not a boolean),
// -1 when there is no root or no such property (a Mac without a lid).
int getClamshellState(const Frameworks& fw);

// The first power source whose description has "Power Source State" decides: 1 when it
// is "AC Power", 0 otherwise. -1 when the power-source information or its list is
// unavailable, or no source has the key.
int powerSourceType(const Frameworks& fw);

// Fills devices[0..capacity) from the start with the "IOUSBHostDevice" services, as
// current macOS publishes USB devices, or when that class gives none, with the older
// family's "IOUSBDevice" services: "idVendor", "idProduct" (0 when missing) and "USB
// Product Name" (empty when missing). Returns the number of records filled; 0 when the
// capacity is below 1 or neither class can be listed.
int listUSBDevices(const Frameworks& fw, usb_device_info* devices, int capacity);

}  // namespace platform::darwin
