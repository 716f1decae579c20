// calibrate: measure the machine at rest, print what was seen and, with --apply, save
// the suggested threshold.
#pragma once

#include <cstdint>
#include <ostream>
#include <stop_token>

#include "base/error.h"
#include "core/calibrate.h"

namespace cli {

// The command under the caller's stop signal (SIGINT or SIGTERM): refuses to run unless
// root ("calibrate requires root; run with: sudo korvalen calibrate"), sweeps stale
// rings, prints "Calibrating for <duration_s>s, ..." and samples for duration_s seconds
// (10 when 0), then prints the statistics to `out`. With `apply` it writes the suggested
// threshold into the configuration as Sensitivity, unless nothing was collected: then it
// fails ("no samples collected, threshold not written") and leaves the file alone.
// Errors: "calibration: %w", "loading config: %w", "saving config: %w". The caller makes
// the stop signal and stops listening for it afterwards. While sampling, a one-line
// progress bar is drawn on `progress`, or when that is null on standard error if that
// is a terminal.
base::Status RunCalibrate(std::stop_token st, int64_t duration_s, bool apply, std::ostream& out,
                          core::CalibrateDeps deps, std::ostream* progress = nullptr);

}  // namespace cli
