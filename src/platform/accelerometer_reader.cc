#include "platform/accelerometer_reader.h"

#if defined(__APPLE__)
#include "platform/darwin/frameworks.h"
#include "platform/darwin/hid_accelerometer.h"
#else
#include "platform/linux/iio_accelerometer.h"
#endif

namespace platform {

std::unique_ptr<sensor::Reader> NewAccelerometerReader() {
#if defined(__APPLE__)
  return std::make_unique<darwin::HIDAccelerometer>(darwin::DefaultFrameworks());
#else
  return std::make_unique<IIOAccelerometer>();
#endif
}

}  // namespace platform
