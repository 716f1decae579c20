// calibrate: measure the machine at rest and suggest a sensitivity.
#include <iostream>

#include "base/signals.h"
#include "cli/commands.h"
#include "core/calibrate.h"
#include "platform/accelerometer_reader.h"
#include "platform/platform.h"

namespace cli {

base::Status RunCalibrate(int64_t duration_s, bool apply) {
  base::StopSignal stop;
  core::CalibrateDeps deps;
  deps.IsRoot = platform::IsRoot;
  deps.NewReader = platform::NewAccelerometerReader;
  base::Status st = core::RunCalibrate(stop.token(), duration_s, apply, std::cout, deps);
  stop.StopListening();
  return st;
}

}  // namespace cli
