// The accelerometer reader of this host's backend: the IIO reader on linux, the IOKit
// HID reader on macOS.
#pragma once

#include <memory>

#include "accel/sensor/reader.h"

namespace platform {

// A new reader, or null when this host's backend has none.
std::unique_ptr<sensor::Reader> NewAccelerometerReader();

}  // namespace platform
