// The accelerometer reader of the darwin backend: the SPU HID accelerometer of
// Apple-silicon laptops, read through IOKit on a run loop of the reader's own thread.
//
// Run first switches every "AppleSPUHIDDriver" service to reporting (properties
// "SensorPropertyReportingState" 1, "SensorPropertyPowerState" 1, "ReportInterval"
// 1000, each a 32-bit number), then opens one "AppleSPUHIDDevice" whose
// "PrimaryUsagePage" is 0xFF00 and "PrimaryUsage" 3, registers sensor::accelCallback
// for its timestamped input reports and schedules it on the calling thread's run loop.
// "ReportInterval" is in microseconds, and drivers grant what they can, so the callback
// measures the rate from the timestamps (in mach_timebase_info's unit) and keeps about
// 100 22-byte reports a second, each a batch of its own in the ring; the measured rate
// is logged once at DEBUG.
//
// The device read is the first of those services, in the order of their registry entry
// IDs (the kernel numbers entries as they register, so the first is the one registered
// first; the order matching lists services in is not promised), that can be created and
// opened; the others are left alone. When it is removed, the next one present is opened,
// and the drivers are woken again, both logged at INFO; while none is open the reader
// looks again every second. A Mac without the sensor thus runs with nothing open.
//
// After each system wake (kIOMessageSystemHasPoweredOn) the drivers are woken again:
// the sleep may have powered the sensor down. While a device is open, 5 s without a
// report is logged once at WARN, with how long it has been silent, and the drivers are
// woken again then (another reader, such as a `calibrate` run, puts back on exit what it
// read at its start, which may switch the sensor off under this one); the next report is
// logged at INFO, with how long the silence lasted; a wake or a newly opened device
// starts the count again.
//
// What the kernel refuses is said at WARN with the name of its code (FailureNotes): a
// driver property write (IOUserClient refuses writes a client may not make, with
// kIOReturnNotPermitted) and opening a device (the HID user client refuses a protected
// device). While no device is open, what each look finds is said once, and again only
// when it changes.
//
// Each driver's three properties are read before it is first written; on return, after
// any successful start, the values read are written back (a property that could not be
// read is left as the reader set it), then the device is closed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/darwin/frameworks.h"
#include "platform/sensor/reader.h"
#include "platform/sensor/ring_writer.h"

namespace platform::darwin {

class HIDAccelerometer : public sensor::Reader {
 public:
  // `fw` (null: no frameworks, Run fails) and `clock`, which paces the idle passes and
  // times the silences, must outlive the reader.
  explicit HIDAccelerometer(const Frameworks* fw, base::Clock& clock = base::Clock::Real());

  // Runs the run loop in passes of a tenth of a second until stop; with no device open a
  // pass handles only what is pending and the reader sleeps a second instead of
  // spinning. Stop ends the pass in progress (CFRunLoopStop), or, landing between two
  // passes, where the run loop drops it, ends the reader after the next. On return the
  // drivers' properties are put back and the device is unscheduled, closed and released;
  // report buffers are kept for the life of the process. Errors: "waking SPU drivers:
  // %w", "registering HID devices: %w", each with "IOServiceGetMatchingServices returned
  // %d" or "%s is not available" for a missing framework function.
  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                   sensor::BatchSignal* batches) override;
  void Detach() override;

 private:
  const Frameworks* fw_;
  base::Clock& clock_;
  std::shared_ptr<sensor::RingWriter> writer_ = std::make_shared<sensor::RingWriter>();
};

// Says a failing IOKit call once at WARN, with the name of its code, and again only when
// the code changes: the reader retries every second, and the same refusal each time is
// one piece of news. A success makes the next failure news again.
class FailureNotes {
 public:
  // `r` is what the call on the object `id` returned; `what` says what failed, and
  // `property`, when not empty, which property it was.
  void Note(std::string_view what, uint64_t id, std::string_view property, IOReturn r);

 private:
  std::map<std::string, IOReturn, std::less<>> last_;
};

// The SPU drivers' reporting properties: switched on by Wake, put back by Restore.
class SPUDrivers {
 public:
  explicit SPUDrivers(const Frameworks& fw) : fw_(fw) {}
  // Releases the drivers it holds; puts nothing back.
  ~SPUDrivers();
  SPUDrivers(const SPUDrivers&) = delete;
  SPUDrivers& operator=(const SPUDrivers&) = delete;

  // Sets the three properties on every driver present, in the order above. A driver not
  // seen before (by registry entry ID) has them read first and is held until the end. A
  // driver that refuses a property is left as it is, and the refusal noted (above).
  // Errors: "IOServiceGetMatchingServices returned %d", "%s is not available".
  base::Status Wake();
  // Writes back, to every driver held, each property read before its first Wake, in the
  // reverse order; a property that was missing or not a 32-bit number is left.
  void Restore();

 private:
  struct driver {
    io_object_t service = 0;
    uint64_t entryID = 0;  // 0: unknown, the driver is known by its service handle
    std::array<std::optional<int32_t>, 3> before;
  };
  void set(const driver& d, size_t property, int32_t value);

  const Frameworks& fw_;
  std::vector<driver> drivers_;
  FailureNotes refusals_;
};

// The accelerometer device being read.
struct AccelDevice {
  IOHIDDeviceRef ref = nullptr;
  uint64_t entryID = 0;
};

// Opens the first accelerometer (see above) that can be created and opened, registers
// the report callback and `onRemoved` (with `context`) and schedules it on `runLoop` in
// the default mode; nullopt when there is none. A device that refuses to open is noted
// in `refusals`. The caller owns the device and closes it with closeAccelerometer.
// Errors: "IOServiceGetMatchingServices returned %d", "%s is not available".
base::Result<std::optional<AccelDevice>> openFirstAccelerometer(const Frameworks& fw,
                                                                CFRunLoopRef runLoop,
                                                                IOHIDCallback onRemoved,
                                                                void* context,
                                                                FailureNotes& refusals);
// Unschedules, closes and releases a device openFirstAccelerometer gave.
void closeAccelerometer(const Frameworks& fw, CFRunLoopRef runLoop, IOHIDDeviceRef dev);

}  // namespace platform::darwin
