/*
 * Passes samples from a reader to the ring under one lock and tells a consumer when enough have
 * arrived. Write wraps its record as a batch of one, so WriteBatch holds the only path to the
 * ring. A null ring_ stands for both "not attached yet" and "detached"; detached_ tells them
 * apart, so that a late Attach cannot undo a Detach.
 */
#include "platform/sensor/ring_writer.h"

#include <algorithm>

namespace sensor {

void BatchSignal::Signal() {
  std::lock_guard lock(handler_mu_);
  if (handler_) {
    handler_();
  } else {
    (void)TrySend({});
  }
}

void BatchSignal::SetHandler(std::function<void()> handler) {
  std::lock_guard lock(handler_mu_);
  handler_ = std::move(handler);
}

void RingWriter::Attach(shm::RingBuffer* ring, int32_t restarts, BatchSignal* batches) {
  std::lock_guard lock(mu_);
  if (detached_) return;
  ring_ = ring;
  batches_ = batches;
  unsignalled_ = 0;
  if (ring_ != nullptr) ring_->SetRestarts(restarts);
}

void RingWriter::SignalEvery(size_t records) {
  std::lock_guard lock(mu_);
  records_per_signal_ = std::max<size_t>(records, 1);
}

bool RingWriter::Write(int32_t x, int32_t y, int32_t z) {
  const Record one{x, y, z};
  return WriteBatch(std::span(&one, 1));
}

bool RingWriter::WriteBatch(std::span<const Record> records) {
  std::lock_guard lock(mu_);
  if (ring_ == nullptr) return false;
  if (records.empty()) return true;
  for (const Record& r : records) ring_->WriteSample(r.X, r.Y, r.Z);
  unsignalled_ += records.size();
  // The count carries over between batches: with a threshold of 4, a batch of 3 stays silent and a
  // following batch of 2 signals for all 5.
  if (unsignalled_ >= records_per_signal_) signal();
  return true;
}

void RingWriter::Flush() {
  std::lock_guard lock(mu_);
  if (ring_ != nullptr && unsignalled_ > 0) signal();
}

void RingWriter::signal() {
  unsignalled_ = 0;
  // This runs with mu_ held, and a handler runs inside it, so a handler that calls back into this
  // writer would deadlock.
  if (batches_ != nullptr) batches_->Signal();
}

void RingWriter::Detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  ring_ = nullptr;
  batches_ = nullptr;
}

}  // namespace sensor
