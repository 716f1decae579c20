// An accelerometer reader: the one writer of a sample ring. Each backend has one: the
// IOKit HID reader on macOS, the IIO reader on linux (platform/).
#pragma once

#include <cstdint>
#include <stop_token>

#include "base/error.h"
#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"

namespace sensor {

class Reader {
 public:
  virtual ~Reader() = default;

  // Stores `restarts` in the ring's header (every caller passes 0), sets the device up
  // and writes its samples into `ring` until stop is requested, then returns success.
  // After each batch it writes (what one read of the device gave; for a reader that
  // polls, the records of a few polls, 50 ms at most) it signals `batches`, unless that
  // is null, for a consumer in this process. Returns an error only when
  // setting up fails. Without a device it writes nothing and still waits for stop. Runs
  // on the caller's thread; called once per reader.
  virtual base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                           BatchSignal* batches) = 0;

  // Cuts the reader off from its ring: once Detach returns, no write of this reader
  // touches the ring, whether Run is still running, has returned or has not started.
  // Permanent. Callable from any thread; the owner calls it before releasing the ring.
  virtual void Detach() = 0;
};

}  // namespace sensor
