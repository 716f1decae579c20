#include "accel/sensor/ring_writer.h"

namespace sensor {

void RingWriter::Attach(shm::RingBuffer* ring, int32_t restarts) {
  std::lock_guard lock(mu_);
  if (detached_) return;
  ring_ = ring;
  if (ring_ != nullptr) ring_->SetRestarts(restarts);
}

bool RingWriter::Write(int32_t x, int32_t y, int32_t z) {
  std::lock_guard lock(mu_);
  if (ring_ == nullptr) return false;
  ring_->WriteSample(x, y, z);
  return true;
}

void RingWriter::Detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  ring_ = nullptr;
}

}  // namespace sensor
