// The writer's side of the sample ring, for the hosts that run the accelerometer reader
// inside this process: the motion source as root, calibration and the `sensor` command.
// A SensorRing creates the segment, runs the reader into it on a thread of its own and,
// when released or destroyed, cuts the reader off before the memory goes away. And the
// start-up sweep that removes rings left behind by an earlier run.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "platform/host.h"
#include "platform/sensor/reader.h"
#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"
#include "platform/shm/shm_syscall.h"

namespace sensor {

class SensorRing {
 public:
  struct Options {
    std::string_view Name;  // without the leading slash
    // The user the segment is made for (see shm::CreateRing); none: the caller.
    std::optional<shm::Owner> Owner;
    // The shared-memory calls; nullptr: this host's.
    const shm::Syscalls* Calls = nullptr;
    // Whether destruction also removes the segment's name. Without it the segment
    // stays in the system until the next writer re-creates it; Release always removes it.
    bool UnlinkOnDestroy = false;
  };

  // Creates the segment (shm::CreateRing, whose error comes back as it is, for the
  // caller to put in its own words). No reader runs yet.
  static base::Result<std::unique_ptr<SensorRing>> Create(const Options& opts);

  // Detaches and stops the reader, closes the ring and, with UnlinkOnDestroy, removes
  // its name. Nothing more after Release.
  ~SensorRing();
  SensorRing(const SensorRing&) = delete;
  SensorRing& operator=(const SensorRing&) = delete;

  // Runs `reader` on a thread of its own, writing into the ring with a restart count of
  // 0, then waits `settle` on `clock` for it to come up (not at all when not positive).
  // Errors: "sensor: no accelerometer reader on this host" for a null reader and
  // "sensor: ..." when the reader's thread cannot start or the reader fails while
  // settling, all after Release;
  // base::kCanceled when stop is requested while settling, the ring kept. Called once.
  base::Status Start(std::stop_token st, std::unique_ptr<sensor::Reader> reader, base::Clock& clock,
                     base::Duration settle);

  // Receives the error of a reader that failed after Start; holds at most one.
  base::Queue<base::Error>& Failure() { return failure_; }

  // Signalled by the reader after each batch it writes into the ring; holds at most one
  // signal, which stands for every batch written since the last one was taken. A
  // consumer in this process waits on it instead of polling the ring.
  sensor::BatchSignal& Batches() { return batches_; }

  // The ring, for reading what the reader wrote.
  const shm::RingBuffer& Ring() const { return ring_; }

  // For a failure: detaches and stops the reader, then closes the ring and removes its
  // name, so that no reader attached later sees the dead segment. Idempotent.
  void Release();

 private:
  SensorRing(shm::RingBuffer ring, bool unlinkOnDestroy)
      : ring_(std::move(ring)), unlink_on_destroy_(unlinkOnDestroy) {}

  void stopReader();
  void close(bool unlink);

  shm::RingBuffer ring_;
  const bool unlink_on_destroy_;
  std::unique_ptr<sensor::Reader> reader_;
  base::Queue<base::Error> failure_{1};
  sensor::BatchSignal batches_{1};
  std::jthread thread_;  // writes into ring_; stopped before it is released
};

// In a root process (host.IsRoot()), unlinks every stale segment name this system uses
// ("vib_detect_shm", handed to the system as "/vib_detect_shm" like every other use of
// the name) and logs INFO "cleaned up stale shm segment" name=... for each one that
// existed. In any other process it does nothing: such a process never creates a ring,
// so the one it would find is the live ring of the root `sensor` host, which belongs to
// the console user and which that user could otherwise remove from under its own
// daemon. Never fails.
void CleanupSHM(platform::Host& host = platform::Host::Default());

}  // namespace sensor
