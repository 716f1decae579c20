// sensor: its flags are in app.cc; the host is core's.
#include "cli/sensor_cmd.h"

#include <utility>

#include "base/signals.h"
#include "cli/commands.h"
#include "core/console_user.h"
#include "core/sensor_host.h"
#include "platform/accelerometer_reader.h"
#include "platform/platform.h"

namespace cli {

base::Status RunSensor(std::stop_token stop, core::SensorHostDeps deps) {
  if (!deps.IsRoot || !deps.IsRoot())
    return base::Fail("sensor requires root, this command is started automatically by the app");
  return core::SystemSensorHost(std::move(deps)).Run(stop);
}

base::Status RunSensor() {
  base::StopSignal stop;
  core::SensorHostDeps deps;
  deps.IsRoot = platform::IsRoot;
  deps.NewReader = platform::NewAccelerometerReader;
  // The segment belongs to the console user, whose watch reads it; with nobody at the
  // console it stays root's alone.
  deps.ConsoleUser = []() -> std::optional<shm::Owner> {
    auto user = core::ConsoleUser();
    if (!user) return std::nullopt;
    return shm::Owner{static_cast<uid_t>(user->uid), static_cast<gid_t>(user->gid)};
  };
  base::Status st = RunSensor(stop.token(), std::move(deps));
  stop.StopListening();
  return st;
}

}  // namespace cli
