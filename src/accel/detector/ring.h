// RingFloat: a fixed-capacity ring of doubles holding the newest values of a sliding
// window. The storage is allocated once, when the ring is made; Push never allocates.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace detector {

class RingFloat {
 public:
  // An empty ring of cap entries. A ring of capacity 0 holds nothing and ignores pushes.
  explicit RingFloat(std::size_t cap);

  // Stores value over the oldest entry once the ring is full.
  void Push(double value);
  // How many values the ring holds: cap once it has wrapped, else the number pushed.
  std::size_t Len() const { return full_ ? data_.size() : pos_; }
  std::size_t Cap() const { return data_.size(); }

  // The Len newest values, oldest first, as a new list.
  std::vector<double> Slice() const;
  // The same values written to the front of out, without allocating. When out is
  // shorter than Len it receives the newest out.size() values, still oldest first.
  // Returns the number written.
  std::size_t SliceInto(std::span<double> out) const;

 private:
  std::vector<double> data_;
  std::size_t pos_ = 0;  // next slot to write
  bool full_ = false;    // pos_ has wrapped at least once
};

RingFloat NewRingFloat(std::size_t cap);

}  // namespace detector
