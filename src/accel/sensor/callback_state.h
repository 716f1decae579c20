// The state behind the HID accelerometer's report callback. The system calls back with
// no context of ours, so the state is process-wide: each Run of the HID reader installs
// a new one, and a callback of an earlier Run that still fires writes through the
// newest.
#pragma once

#include <cstdint>
#include <memory>

#include "accel/sensor/ring_writer.h"

namespace sensor {

// Installs a new callbackState: later reports go to `accelRing` (none: dropped), with
// the one-in-eight decimation counter at zero.
void InstallCallbackState(std::shared_ptr<RingWriter> accelRing);

// The input-report callback registered for the accelerometer device, with the
// platform's signature (context, result, sender, report type, report id, report,
// length); only the report and its length are used. A report of exactly
// IMUReportSize bytes counts; every eighth counted report is written to the ring, the
// others are dropped. Allocation-free. Never throws: it runs inside IOKit's C frames,
// which an exception must not cross; a report it cannot store is dropped.
void accelCallback(void* context, int32_t result, void* sender, int type, uint32_t reportID,
                   uint8_t* report, long reportLength) noexcept;

}  // namespace sensor
