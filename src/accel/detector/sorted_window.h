// SortedWindow: the values of a sliding window kept in ascending order as they enter and
// leave, so that the peak test reads its median and median absolute deviation without
// sorting anything. Both come out exactly as an ascending sort of the window would give
// them at index n/2.
//
// NaN has no place in an order and infinities make deviations of NaN, so non-finite
// values are only counted; while one is held the order statistics are not available
// here and the caller falls back to sorting a copy of the window.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace detector {

class SortedWindow {
 public:
  // Room for cap values, allocated once.
  explicit SortedWindow(std::size_t cap);

  // Adds x. The window must hold fewer than cap values.
  void Insert(double x);
  // Removes one value equal to x, which must have been inserted and not yet removed.
  void Erase(double x);

  // All values held, the non-finite ones included.
  std::size_t size() const { return sorted_.size() + non_finite_; }
  bool HasNonFinite() const { return non_finite_ > 0; }
  // The finite values, ascending.
  std::span<const double> Sorted() const { return sorted_; }

  // Only while there is at least one value and no non-finite one: the value at index
  // size()/2 of the ascending order, and the value at index size()/2 of the ascending
  // absolute deviations |x - median| of all values.
  double Median() const;
  double MedianAbsDeviation() const;

 private:
  std::vector<double> sorted_;
  std::size_t non_finite_ = 0;
};

}  // namespace detector
