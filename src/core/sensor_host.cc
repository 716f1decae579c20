#include "core/sensor_host.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "accel/shm/ring_buffer.h"
#include "base/log.h"
#include "base/queue.h"
#include "core/shm_cleanup.h"
#include "platform/accelerometer_reader.h"

namespace core {
namespace {

base::Status runSensor(std::stop_token stop, const SensorHostDeps& deps) {
  CleanupSHM();
  base::Result<shm::RingBuffer> created = shm::CreateRing(shm::SegmentName);
  if (!created) return base::Wrapped("creating shared memory", created.error());
  shm::RingBuffer ring = std::move(*created);

  std::optional<gid_t> group = deps.ConsoleGroup ? deps.ConsoleGroup() : std::nullopt;
  if (group) {
    if (auto st = ring.ShareWithGroup(*group); !st) {
      // The ring stays root-only; the reader still runs for a root reader.
      base::log::Warn("sensor: sharing shared memory with the console user failed",
                      {{"err", st.error()}});
    }
  }
  base::log::Info("sensor: shared memory created, starting HID sensor");

  auto release = [&ring] {
    if (auto st = ring.Close(); !st) base::log::Warn("sensor: closing shared memory", {{"err", st.error()}});
    if (auto st = ring.Unlink(); !st) base::log::Warn("sensor: removing shared memory", {{"err", st.error()}});
  };

  std::unique_ptr<sensor::Reader> reader =
      deps.NewReader ? deps.NewReader() : platform::NewAccelerometerReader();
  if (!reader) {
    release();
    return base::Fail("sensor: no accelerometer reader on this host");
  }

  base::Queue<base::Error> readerErr(1);
  std::jthread task([&](std::stop_token readerStop) {
    if (auto st = reader->Run(readerStop, &ring, 0); !st) readerErr.TrySend(st.error());
  });

  std::optional<base::Error> failure;
  base::Select(stop, base::On(readerErr, [&](base::Error e) { failure = std::move(e); }));

  // The reader may still be inside a write: cut it off before the memory goes away.
  reader->Detach();
  task.request_stop();
  task.join();
  release();
  if (failure) return base::Wrapped("sensor", *failure);
  return {};
}

}  // namespace

SystemSensorHost::SystemSensorHost(SensorHostDeps deps) : deps_(std::move(deps)) {}

base::Status SystemSensorHost::Run(std::stop_token stop) const { return runSensor(stop, deps_); }

base::Status RunSensor(std::stop_token stop, SensorHostDeps deps) {
  uid_t euid = deps.EffectiveUID ? deps.EffectiveUID() : ::geteuid();
  if (euid != 0) return base::Fail("sensor requires root, this command is started automatically by the app");
  return SystemSensorHost(std::move(deps)).Run(stop);
}

}  // namespace core
