// The host of the accelerometer reader in the hidden `sensor` command: a root process
// that fills the shared-memory ring so that an unprivileged daemon can read it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "accel/sensor/reader.h"
#include "base/error.h"

namespace core {

// What the host asks of the outside world; an empty member takes the system's answer.
struct SensorHostDeps {
  // The group of the user at the console, whose daemon reads the ring. The segment is
  // handed to it with mode 0640 right after it is created; none (or no function) keeps
  // the segment 0600, readable by root alone.
  std::function<std::optional<gid_t>()> ConsoleGroup;
  // A new accelerometer reader; default: this host's platform reader.
  std::function<std::unique_ptr<sensor::Reader>()> NewReader;
  // The process's effective user id; default: geteuid.
  std::function<uid_t()> EffectiveUID;
};

class SystemSensorHost {
 public:
  explicit SystemSensorHost(SensorHostDeps deps = {});

  // Removes stale rings, creates the ring "vib_detect_shm", shares it with the console
  // group, logs INFO "sensor: shared memory created, starting HID sensor" and runs the
  // reader on a task of its own until stop is requested (success) or the reader fails
  // ("sensor: %w"). Either way the reader is detached and stopped, and the ring closed
  // and unlinked, before it returns. Error when the ring cannot be created:
  // "creating shared memory: %w".
  base::Status Run(std::stop_token stop) const;

 private:
  SensorHostDeps deps_;
};

// The `sensor` command's work under its stop signal (SIGINT or SIGTERM, made by the
// caller): fails with "sensor requires root, this command is started automatically by
// the app" unless the effective user is root, and otherwise runs SystemSensorHost.
base::Status RunSensor(std::stop_token stop, SensorHostDeps deps = {});

}  // namespace core
