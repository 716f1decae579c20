// The state behind the HID accelerometer's report callback. The system calls back with
// no context of ours, so the state is process-wide: each Run of the HID reader installs
// a new one, and a callback of an earlier Run that still fires writes through the
// newest.
//
// The analyser expects 100 samples a second, while the sensor reports at whatever rate
// its driver grants for the requested interval (about 800 Hz for 1000 µs, 100 Hz on
// some machines). So the callback measures the report rate from the reports' own
// timestamps and keeps one report in round(rate / 100) (at least one). Until the first
// measurement, a quarter of a second of reports, it keeps one in eight, the ratio of the
// usual 800 Hz; later windows of two seconds follow a change of rate.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sensor/ring_writer.h"

namespace sensor {

// How report timestamps (the system's clock ticks) convert to time:
// nanoseconds = ticks * numer / denom.
struct TickUnit {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

// Installs a new callbackState: later reports go to `accelRing` (none: dropped), with
// the decimation counter at zero, nothing measured yet and no report counted.
void InstallCallbackState(std::shared_ptr<RingWriter> accelRing, TickUnit ticks = {});

// The input-report callback registered for the accelerometer device, with the
// platform's signature of a report callback with timestamp (context, result, sender,
// report type, report id, report, length, timestamp in ticks); only the report, its
// length and its timestamp are used. A report of exactly IMUReportSize bytes counts,
// and one counted report in keepOneIn is written to the ring. Allocation-free. Never
// throws: it runs inside IOKit's C frames, which an exception must not cross; a report
// it cannot store is dropped.
void accelCallback(void* context, int32_t result, void* sender, int type, uint32_t reportID,
                   uint8_t* report, long reportLength, uint64_t timeStamp) noexcept;

// What the current state has seen. hz is 0 until a rate was measured; a measured rate
// outside what a sensor can deliver (a timestamp unit other than assumed) is reported
// but leaves keepOneIn as it was.
struct ReportRate {
  uint64_t reports = 0;  // counted reports so far
  double hz = 0;         // the last measured report rate
  uint32_t keepOneIn = 8;
};
ReportRate CurrentReportRate();

}  // namespace sensor
