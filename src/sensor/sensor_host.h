// The host of the accelerometer reader in the hidden `sensor` command: a root process
// that fills the shared-memory ring so that an unprivileged daemon can read it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/host.h"
#include "platform/sensor/reader.h"
#include "platform/shm/shm_syscall.h"

namespace sensor {

// What the sensor host asks of the outside world.
struct SensorHostDeps {
  // The system, asked for:
  //  - ConsoleUser: through the guard's owner (core/guard_owner.h), the user whose
  //    daemon reads the ring. The ring is created owned by that user with mode 0400, so
  //    that user alone (besides root) can read it; a login screen never gets it, and
  //    with no owner seen yet it stays root's, also 0400. Asked at start and every
  //    OwnerCheckInterval.
  //  - NewAccelerometerReader: a null reader fails with "sensor: no accelerometer
  //    reader on this host".
  //  - IsRoot: asked by the sensor command, which refuses to run without root.
  // Never null; must outlive Run.
  platform::Host* Host = &platform::Host::Default();
  // How often the owner is asked again; a new one gets a ring of its own.
  base::Duration OwnerCheckInterval = std::chrono::seconds(5);
  // Paces the checks. Never null.
  base::Clock* Clock = &base::Clock::Real();
  // The shared-memory calls; default this host's.
  const shm::Syscalls* Calls = nullptr;
};

class SystemSensorHost {
 public:
  explicit SystemSensorHost(SensorHostDeps deps = {});

  // Removes stale rings, creates the ring "vib_detect_shm" owned by the console user,
  // logs INFO "sensor: shared memory created, starting HID sensor" and runs the reader
  // on a task of its own until stop is requested (success) or the reader fails
  // ("sensor: ..."). When the guard's owner changes, the reader is cut off, the ring
  // removed and a fresh one created for the new user (INFO "sensor: console user
  // changed, shared memory re-created" uid=..., -1 for nobody) with a new reader: a
  // segment's owner cannot be changed on every host, and the former user keeps no view
  // of what is written next. Before it returns the reader is detached and stopped and
  // the ring closed and unlinked. Error when a ring cannot be created: "creating shared
  // memory: ...".
  base::Status Run(std::stop_token stop) const;

 private:
  SensorHostDeps deps_;
};

}  // namespace sensor
