// The accelerometer reader of the darwin backend: the SPU HID accelerometer of
// Apple-silicon laptops, read through IOKit on a run loop of the reader's own thread.
//
// Run first switches every "AppleSPUHIDDriver" service to reporting (properties
// "SensorPropertyReportingState" 1, "SensorPropertyPowerState" 1, "ReportInterval"
// 1000, each a 32-bit number), then opens every "AppleSPUHIDDevice" whose
// "PrimaryUsagePage" is 0xFF00 and "PrimaryUsage" 3, registers sensor::accelCallback
// for its timestamped input reports and schedules it on the calling thread's run loop.
// "ReportInterval" is in microseconds, and drivers grant what they can, so the callback
// measures the rate from the timestamps (in mach_timebase_info's unit) and keeps about
// 100 22-byte reports a second, each a batch of its own in the ring; the measured rate
// is logged once at DEBUG. A device that
// cannot be created or opened is skipped; with none, Run writes nothing and still waits
// for stop.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "accel/sensor/reader.h"
#include "accel/sensor/ring_writer.h"
#include "base/clock.h"
#include "platform/darwin/frameworks.h"

namespace platform::darwin {

class HIDAccelerometer : public sensor::Reader {
 public:
  // `fw` (null: no frameworks, Run fails) and `clock`, which paces the idle passes,
  // must outlive the reader.
  explicit HIDAccelerometer(const Frameworks* fw, base::Clock& clock = base::Clock::Real());

  // Runs the run loop in passes of a tenth of a second until stop; when nothing is
  // scheduled a pass returns at once and the reader sleeps a second instead of
  // spinning. Stop ends the pass in progress (CFRunLoopStop), or, landing between two
  // passes, where the run loop drops it, ends the reader after the next. On return the devices it
  // opened are unscheduled, closed and released; their report buffers are kept for the life of the
  // process. Errors: "waking SPU drivers: %w", "registering HID devices: %w", each with
  // "IOServiceGetMatchingServices returned %d" or "%s is not available" for a missing
  // framework function.
  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                   sensor::BatchSignal* batches) override;
  void Detach() override;

 private:
  const Frameworks* fw_;
  base::Clock& clock_;
  std::shared_ptr<sensor::RingWriter> writer_ = std::make_shared<sensor::RingWriter>();
};

// The two set-up steps of Run. registerHIDDevices appends each device it opened and
// scheduled on `runLoop` to `opened`; the caller owns those references and unschedules,
// closes and releases them when it is done.
base::Status wakeSPUDrivers(const Frameworks& fw);
base::Status registerHIDDevices(const Frameworks& fw, CFRunLoopRef runLoop,
                                std::vector<IOHIDDeviceRef>& opened);

}  // namespace platform::darwin
