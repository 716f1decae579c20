// sensor: the privileged host of the accelerometer reader, for an unprivileged watch.
#pragma once

#include <stop_token>

#include "base/error.h"
#include "core/sensor_host.h"

namespace cli {

// The command under its stop signal (SIGINT or SIGTERM, made by the caller): fails with
// "sensor requires root, this command is started automatically by the app" unless
// deps.Host says root, and otherwise runs core::SystemSensorHost.
base::Status RunSensor(std::stop_token stop, core::SensorHostDeps deps);

}  // namespace cli
