/*
 * Pushes wrap around a fixed vector; pos_ and full_ let reads unroll it oldest first.
 */
#include "accel/detector/ring.h"

#include <algorithm>

namespace detector {

RingFloat::RingFloat(std::size_t cap) : data_(cap, 0.0) {}

RingFloat NewRingFloat(std::size_t cap) { return RingFloat(cap); }

void RingFloat::Push(double value) {
  if (data_.empty()) return;
  data_[pos_] = value;
  if (++pos_ == data_.size()) {
    pos_ = 0;
    full_ = true;
  }
}

std::vector<double> RingFloat::Slice() const {
  std::vector<double> out(Len());
  SliceInto(out);
  return out;
}

std::size_t RingFloat::SliceInto(std::span<double> out) const {
  const std::size_t len = Len();
  const std::size_t n = std::min(len, out.size());
  // While not full the values sit at 0..pos_; once full the oldest sits at pos_.
  const std::size_t oldest = full_ ? pos_ : 0;
  // Skips the oldest len - n values: a full ring of 5 with pos_ 2 and room for 3 starts at slot 4,
  // then reads 0 and 1. The max avoids a modulo by zero at capacity 0.
  std::size_t from = (oldest + (len - n)) % std::max<std::size_t>(data_.size(), 1);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = data_[from];
    if (++from == data_.size()) from = 0;
  }
  return n;
}

}  // namespace detector
