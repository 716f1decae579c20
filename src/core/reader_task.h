// An accelerometer reader running on a thread of its own, writing into a ring that its
// owner holds. Used by the hosts that run the reader inside this process: the motion
// source as root and calibration.
#pragma once

#include <memory>
#include <thread>

#include "accel/sensor/reader.h"
#include "accel/shm/ring_buffer.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"

namespace core {

class ReaderTask {
 public:
  // Starts reader->Run on a new thread with `ring` and a restart count of 0. `ring` must
  // stay open until Stop has returned.
  ReaderTask(std::unique_ptr<sensor::Reader> reader, shm::RingBuffer* ring);
  ~ReaderTask();
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;

  // Receives the error of a Run that failed; holds at most one.
  base::Queue<base::Error>& Failure() { return failure_; }

  // Cuts the reader off from the ring, asks it to stop and waits for its thread; the
  // ring may be released once this returns. Idempotent; the destructor calls it.
  void Stop();

 private:
  std::unique_ptr<sensor::Reader> reader_;
  base::Queue<base::Error> failure_{1};
  std::jthread thread_;
};

// How waiting for a fresh reader to settle ended.
enum class SettleEnd { kSettled, kStopped, kReaderFailed };

// Waits `d` on `clock` for the reader to come up, or less when stop is requested or the
// reader fails first; *failure receives the reader's error in the last case.
SettleEnd Settle(std::stop_token st, base::Clock& clock, base::Duration d, ReaderTask& task,
                 base::Error* failure);

}  // namespace core
