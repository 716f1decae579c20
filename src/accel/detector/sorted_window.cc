#include "accel/detector/sorted_window.h"

#include <algorithm>
#include <cmath>

namespace detector {

SortedWindow::SortedWindow(std::size_t cap) { sorted_.reserve(cap); }

void SortedWindow::Insert(double x) {
  if (!std::isfinite(x)) {
    ++non_finite_;
    return;
  }
  sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), x), x);
}

void SortedWindow::Erase(double x) {
  if (!std::isfinite(x)) {
    if (non_finite_ > 0) --non_finite_;
    return;
  }
  const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), x);
  if (it != sorted_.end() && *it == x) sorted_.erase(it);
}

double SortedWindow::Median() const { return sorted_[sorted_.size() / 2]; }

// The deviations of the values below the median grow as the values fall, those from the
// median upward grow as they rise (rounding is monotone): two ascending sequences, below
// (of length k) and above (n - k). The MAD is the (k+1)-th smallest of their union,
// found by a binary search on how many of the smallest come from below.
double SortedWindow::MedianAbsDeviation() const {
  const double median = Median();
  const auto n = static_cast<std::ptrdiff_t>(sorted_.size());
  const std::ptrdiff_t k = n / 2;
  const std::ptrdiff_t nBelow = k;
  const std::ptrdiff_t nAbove = n - k;
  const auto below = [&](std::ptrdiff_t i) { return std::abs(sorted_[k - 1 - i] - median); };
  const auto above = [&](std::ptrdiff_t j) { return std::abs(sorted_[k + j] - median); };

  const std::ptrdiff_t count = k + 1;
  std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, count - nAbove);
  std::ptrdiff_t hi = std::min(count, nBelow);
  while (true) {
    const std::ptrdiff_t i = lo + (hi - lo) / 2;  // taken from below
    const std::ptrdiff_t j = count - i;           // taken from above
    if (i > 0 && j < nAbove && below(i - 1) > above(j)) {
      hi = i - 1;
    } else if (j > 0 && i < nBelow && above(j - 1) > below(i)) {
      lo = i + 1;
    } else if (i == 0) {
      return above(j - 1);
    } else if (j == 0) {
      return below(i - 1);
    } else {
      return std::max(below(i - 1), above(j - 1));
    }
  }
}

}  // namespace detector
