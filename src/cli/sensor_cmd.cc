// sensor: its flags are in app.cc; the host is core's.
#include <utility>

#include "base/signals.h"
#include "cli/commands.h"
#include "sensor/sensor_host.h"

namespace cli {

base::Status RunSensor(std::stop_token stop, sensor::SensorHostDeps deps) {
  if (!deps.Host->IsRoot())
    return base::Fail("sensor requires root, this command is started automatically by the app");
  return sensor::SystemSensorHost(std::move(deps)).Run(stop);
}

base::Status RunSensor() {
  base::StopSignal stop;
  base::Status st = RunSensor(stop.token(), sensor::SensorHostDeps{});
  stop.StopListening();
  return st;
}

}  // namespace cli
