// The accelerometer reader of the linux backend, built on the IIO sysfs interface
// (read under KORVALEN_SYSROOT).
//
// The device is the first $SYSROOT/sys/bus/iio/devices/iio:device* in name order that
// has in_accel_x_raw, in_accel_y_raw and in_accel_z_raw. Its scale (m/s² per count)
// comes from in_accel_scale, else per axis from in_accel_<axis>_scale (1 when neither
// exists); its offset from in_accel_offset (0 when absent). The reader keeps the three
// raw files open, re-reads them every 10 ms and writes every sample to
// the ring as counts,
// round((raw + offset) * scale / 9.80665 * 65536): the poll already runs at the
// analysis rate, so there is no one-in-eight decimation. A poll whose files cannot be
// read writes nothing. Without a device it writes nothing and waits for stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "accel/sensor/reader.h"
#include "accel/sensor/ring_writer.h"
#include "base/clock.h"

namespace platform {

class IIOAccelerometer : public sensor::Reader {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{10};

  // `clock` paces the polls; it must outlive the reader.
  explicit IIOAccelerometer(base::Clock& clock = base::Clock::Real());

  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts) override;
  void Detach() override;

 private:
  base::Clock& clock_;
  sensor::RingWriter writer_;
};

// One IIO reading as ring counts: round((raw + offset) * scale / 9.80665 * 65536),
// held to the int32 range; nullopt when the result is not a finite number.
std::optional<int32_t> IIOCounts(double raw, double offset, double scale);

}  // namespace platform
