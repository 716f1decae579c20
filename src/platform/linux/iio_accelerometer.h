// The accelerometer reader of the linux backend, built on the IIO sysfs interface
// (read under KORVALEN_SYSROOT).
//
// The device is the first $SYSROOT/sys/bus/iio/devices/iio:device* in name order that
// has in_accel_x_raw, in_accel_y_raw and in_accel_z_raw. Its scale (m/s² per count)
// comes from in_accel_scale, else per axis from in_accel_<axis>_scale (1 when neither
// exists); its offset from in_accel_offset (0 when absent). Every sample is written to
// the ring as counts, round((raw + offset) * scale / 9.80665 * 65536): the capture
// already runs at the analysis rate, so there is no one-in-eight decimation.
//
// When the device offers a buffer (buffer/, scan_elements/, a current trigger or one of
// its own to make current, buffer/enable at 0), the reader enables the three accel scan
// elements, asks for 100 Hz and a watermark of 10 scans, enables the buffer and reads
// scans from $SYSROOT/dev/iio:deviceN, decoding each by the elements' _type and _index
// (iio_scan.h), the scans of one read making one batch; it disables the buffer and the
// elements it enabled on stop. Its sysfs writes follow no link and create nothing. When
// any of that fails, or the node later fails, it logs why (DEBUG) and polls instead: it
// keeps the three raw files open and re-reads them every 10 ms, each poll a record of its
// own, and signals the batch once every kPollsPerSignal polls (50 ms, so that the consumer
// wakes once for them) or, sooner, at a poll whose files cannot be read, which writes
// nothing. Without a device it writes nothing and waits for stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "platform/sensor/reader.h"
#include "platform/sensor/ring_writer.h"

namespace platform {

class IIOAccelerometer : public sensor::Reader {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{10};
  static constexpr size_t kPollsPerSignal = 5;

  // `clock` paces the polls; it must outlive the reader.
  explicit IIOAccelerometer(base::Clock& clock = base::Clock::Real());

  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                   sensor::BatchSignal* batches) override;
  void Detach() override;

 private:
  base::Clock& clock_;
  sensor::RingWriter writer_;
};

// One IIO reading as ring counts: round((raw + offset) * scale / 9.80665 * 65536),
// held to the int32 range; nullopt when the result is not a finite number.
std::optional<int32_t> IIOCounts(double raw, double offset, double scale);

}  // namespace platform
