// The accelerometer's HID input report. Only reports of exactly IMUReportSize bytes are
// used; bytes 6, 10 and 14 start the X, Y and Z accelerations, each a little-endian
// signed 32-bit value at 65536 counts per g. The other bytes are not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor {

inline constexpr size_t IMUReportSize = 22;

// Raw accelerations in counts, gravity included, as the ring stores them.
struct IMUReading {
  int32_t X = 0, Y = 0, Z = 0;
};

IMUReading ParseIMUReport(std::span<const uint8_t, IMUReportSize> report);

}  // namespace sensor
