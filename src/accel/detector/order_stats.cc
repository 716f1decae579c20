/*
 * Finds the k-th smallest value of a window in place, by selection or, with a NaN present, by
 * insertion sort.
 */
#include "accel/detector/order_stats.h"

#include <algorithm>
#include <cmath>

namespace detector {

void sortFloat64s(std::span<double> values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double key = values[i];
    std::size_t j = i;
    // Strict comparison keeps equal values in order; testing j first keeps j - 1 in range.
    while (j > 0 && values[j - 1] > key) {
      values[j] = values[j - 1];
      --j;
    }
    values[j] = key;
  }
}

double orderStatistic(std::span<double> values, std::size_t k) {
  if (std::any_of(values.begin(), values.end(), [](double x) { return std::isnan(x); })) {
    sortFloat64s(values);
    return values[k];
  }
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace detector
