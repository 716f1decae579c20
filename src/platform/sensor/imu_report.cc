/*
 * Decodes the three acceleration words of a fixed-size report, independently of host byte order.
 */
#include "platform/sensor/imu_report.h"

#include <bit>

namespace sensor {
namespace {

int32_t le32(const uint8_t* p) {
  // Widening to unsigned first keeps the shift by 24 out of the sign bit of int. Bytes 00 00 FF FF
  // give 0xFFFF0000, which is -65536.
  uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return std::bit_cast<int32_t>(u);
}

}  // namespace

IMUReading ParseIMUReport(std::span<const uint8_t, IMUReportSize> report) {
  return {le32(&report[6]), le32(&report[10]), le32(&report[14])};
}

}  // namespace sensor
