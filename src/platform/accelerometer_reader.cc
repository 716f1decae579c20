#include "platform/accelerometer_reader.h"

#if !defined(__APPLE__)
#include "platform/linux/iio_accelerometer.h"
#endif

namespace platform {

std::unique_ptr<sensor::Reader> NewAccelerometerReader() {
#if defined(__APPLE__)
  return nullptr;  // the IOKit HID reader is selected here once the darwin backend has it
#else
  return std::make_unique<IIOAccelerometer>();
#endif
}

}  // namespace platform
