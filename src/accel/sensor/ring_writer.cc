#include "accel/sensor/ring_writer.h"

namespace sensor {

void RingWriter::Attach(shm::RingBuffer* ring, int32_t restarts, BatchSignal* batches) {
  std::lock_guard lock(mu_);
  if (detached_) return;
  ring_ = ring;
  batches_ = batches;
  if (ring_ != nullptr) ring_->SetRestarts(restarts);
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
  // A full queue already holds a signal the consumer has yet to take, and that one
  // makes it read these records too.
  if (batches_ != nullptr) (void)batches_->TrySend({});
  return true;
}

void RingWriter::Detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  ring_ = nullptr;
  batches_ = nullptr;
}

}  // namespace sensor
