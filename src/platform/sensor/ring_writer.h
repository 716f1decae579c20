// The ring an accelerometer reader writes into, which its owner can cut off from another
// thread before releasing the ring. Readers have no prompt stop (the HID reader's run
// loop never returns), so this is what keeps a write from landing in unmapped memory.
//
// A consumer in the same process can also be told when a batch is in: the writer signals
// once per batch (per record written with Write, once per WriteBatch), so that consumer
// wakes when there is something to read instead of polling the ring, or reads it on the
// writer's own thread (BatchSignal::SetHandler) and need not wake at all. A reader that writes
// one record per wake-up of its own may have a signal stand for several writes instead,
// so that the consumer wakes once for them. A consumer in another process has no such
// signal and polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "base/queue.h"
#include "platform/shm/ring_buffer.h"

namespace sensor {

// The word that a batch of records is in the ring. A signal already waiting covers the
// batches after it: the consumer reads everything new when it takes one.
struct BatchWritten {};

// Where a writer says that a batch is in: the word waits in the queue for a consumer that
// takes it, or, for a consumer that sets a handler, the handler runs on the writer's
// thread at each signal, and nobody else has to wake up.
class BatchSignal : public base::Queue<BatchWritten> {
 public:
  explicit BatchSignal(size_t capacity) : Queue(capacity) {}

  // Runs the handler when one is set; else leaves the word in the queue (a full queue
  // already holds one that stands for this batch too).
  void Signal();

  // From now on each signal runs `handler` instead (an empty one: the queue again).
  // Returns once a run of the handler in progress has ended, so the caller may then let
  // go of what the old handler used. A handler must not call this, nor wait for the
  // writer that signals.
  void SetHandler(std::function<void()> handler);

 private:
  std::mutex handler_mu_;  // held while the handler runs
  std::function<void()> handler_;
};

// One record in the ring's raw counts.
struct Record {
  int32_t X = 0, Y = 0, Z = 0;
};

// Each write holds the lock, so Detach waits out a write in progress and no write starts
// after it. One uncontended lock per batch keeps the writer's path allocation-free.
class RingWriter {
 public:
  RingWriter() = default;
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // Points later writes at `ring`, stores `restarts` in its header, and signals each
  // batch written later into `batches` (null: no one listens). Does nothing once Detach
  // has been called, so a Detach that beats the reader's start still holds.
  void Attach(shm::RingBuffer* ring, int32_t restarts, BatchSignal* batches);

  // From now on a write signals only once it leaves at least `records` records (taken
  // as 1 when 0) written since the last signal; a batch of that many or more always
  // signals. Before any call, every batch signals.
  void SignalEvery(size_t records);

  // Appends one record to the attached ring as a batch of its own (see SignalEvery);
  // false, touching nothing, when there is no ring or the writer was detached.
  bool Write(int32_t x, int32_t y, int32_t z);

  // Appends `records` in order, then signals once (see SignalEvery); false, touching
  // nothing, when there is no ring or the writer was detached. An empty batch writes and
  // signals nothing.
  bool WriteBatch(std::span<const Record> records);

  // Signals the records written since the last signal, if there are any: for a reader
  // whose next write may not come soon (its device stopped answering).
  void Flush();

  // From now on no write touches any ring or signal; returns after a write in progress
  // has ended. Permanent. Callable from any thread, any number of times.
  void Detach();

 private:
  // With mu_ held.
  void signal();

  std::mutex mu_;
  shm::RingBuffer* ring_ = nullptr;
  BatchSignal* batches_ = nullptr;
  size_t records_per_signal_ = 1;
  size_t unsignalled_ = 0;  // records written since the last signal
  bool detached_ = false;
};

}  // namespace sensor
