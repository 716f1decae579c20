// One attached USB device as the platform's device listing fills it in. A fixed-size C
// record so that every backend, including one that calls into C frameworks, can fill an
// array of them without allocating.
#pragma once

#include <cstdint>

namespace platform {

struct usb_device_info {
  int32_t vendor_id = 0;
  int32_t product_id = 0;
  // UTF-8, NUL-terminated; empty when the device has no product name.
  char name[256] = {};
};

}  // namespace platform
