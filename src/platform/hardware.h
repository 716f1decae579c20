// The hardware state the power, lid and USB triggers poll, answered by the host's
// backend. Each call asks the system again and keeps no state; any thread may call them.
// Cost: a few small file reads (linux) per call.
#pragma once

#include "platform/usb_device_info.h"

namespace platform {

// 1 running on AC power, 0 on another source, -1 cannot tell.
int PowerSourceType();

// 1 lid closed, 0 lid open, -1 cannot tell (no lid, or no answer).
int ClamshellState();

// Fills devices[0..capacity) from the start with the attached USB devices and returns
// the number of records filled (0 when capacity is below 1 or the listing fails).
int ListUSBDevices(usb_device_info* devices, int capacity);

}  // namespace platform
