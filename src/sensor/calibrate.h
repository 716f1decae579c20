// Calibration: sample the accelerometer while the machine lies still, and propose a
// sensitivity threshold just above what the vibration analyser sees at rest.
//
// The statistics are taken over the same high-passed magnitude that the analyser
// computes and that Sensitivity is compared with (gravity and slow tilt removed), not
// over the raw magnitude, which reads about 1 g at rest and would propose a threshold no
// motion ever reaches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/host.h"
#include "platform/sensor/reader.h"

namespace sensor {

// The outcome of one calibration; every field is 0 when nothing was collected.
struct CalibrationResult {
  int64_t Samples = 0;   // magnitudes collected
  double Mean = 0;       // g, rounded to 4 decimals
  double Max = 0;        // g, rounded to 4 decimals
  double StdDev = 0;     // population standard deviation, g, rounded to 4 decimals
  double Suggested = 0;  // the proposed threshold, g, rounded to 4 decimals
};

// The lowest threshold calibration proposes: the configuration's lower bound for
// Sensitivity. A perfectly still (or simulated) sensor would otherwise propose 0.
inline constexpr double kMinSuggested = 0.001;

// What calibration asks of the outside world; an empty member takes the answer its
// comment gives.
struct CalibrateDeps {
  // The ring's name without the leading slash; default "vib_detect_shm".
  std::string RingName;
  // Paces settling, reads and the duration. Never null; must outlive the calibration.
  base::Clock* Clock = &base::Clock::Real();
  // The system, asked for a new accelerometer reader (a null one: "sensor: no
  // accelerometer reader on this host") and, by the calibrate command, which refuses to
  // run without root, for IsRoot. Never null; must outlive the calibration.
  platform::Host* Host = &platform::Host::Default();
  // The sweep of stale rings the calibrate command runs first; empty: CleanupSHM.
  std::function<void()> Cleanup;
  // Called on the calibrating thread after every read with the time sampled so far and
  // the magnitudes collected so far; the calibrate command draws its progress bar with it.
  std::function<void(base::Duration elapsed, int64_t samples)> Progress;
};

// Statistics of the magnitudes: Mean, Max (from 0), population StdDev, and Suggested =
// 2 x the unrounded Max; all four rounded to 4 decimals, halves away from zero.
CalibrationResult computeCalibration(std::span<const double> magnitudes);

// Creates the ring, runs the reader into it on a thread of its own, lets it settle for
// 200 ms, then every 10 ms reads what is new and collects each sample's high-passed
// magnitude (the first sample only primes the filter) until `duration` has passed (at
// once when it is not positive). Returns computeCalibration of them, with Suggested
// raised to kMinSuggested when anything was collected. Errors: "creating shared memory:
// ..."; "sensor: ..." when the reader fails and "reading shared memory: ..." when the
// ring cannot be read (the ring is then closed and unlinked);
// base::kCanceled on stop. Otherwise the ring's name stays in the system; the reader is
// stopped and the mapping released before returning.
base::Result<CalibrationResult> calibrate(std::stop_token st, base::Duration duration,
                                          const CalibrateDeps& deps = {});

class SystemCalibrator {
 public:
  explicit SystemCalibrator(CalibrateDeps deps = {});
  // Runs calibrate.
  base::Result<CalibrationResult> Calibrate(std::stop_token st, base::Duration duration) const;

 private:
  CalibrateDeps deps_;
};

}  // namespace sensor
