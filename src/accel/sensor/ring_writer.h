// The ring an accelerometer reader writes into, which its owner can cut off from another
// thread before releasing the ring. Readers have no prompt stop (the HID reader's run
// loop never returns), so this is what keeps a write from landing in unmapped memory.
#pragma once

#include <cstdint>
#include <mutex>

#include "accel/shm/ring_buffer.h"

namespace sensor {

// Each write holds the lock, so Detach waits out a write in progress and no write starts
// after it. One uncontended lock per record keeps the writer's path allocation-free.
class RingWriter {
 public:
  RingWriter() = default;
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // Points later writes at `ring` and stores `restarts` in its header. Does nothing once
  // Detach has been called, so a Detach that beats the reader's start still holds.
  void Attach(shm::RingBuffer* ring, int32_t restarts);

  // Appends one record to the attached ring; false, touching nothing, when there is no
  // ring or the writer was detached.
  bool Write(int32_t x, int32_t y, int32_t z);

  // From now on no write touches any ring; returns after a write in progress has ended.
  // Permanent. Callable from any thread, any number of times.
  void Detach();

 private:
  std::mutex mu_;
  shm::RingBuffer* ring_ = nullptr;
  bool detached_ = false;
};

}  // namespace sensor
