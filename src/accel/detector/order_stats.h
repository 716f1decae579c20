// Order statistics for the robust peak test: the median and the median absolute
// deviation of a window, each being the value an ascending, stable insertion sort
// would place at index n/2.
#pragma once

#include <cstddef>
#include <span>

namespace detector {

// Ascending insertion sort; equal values keep their order. The reference for
// orderStatistic and its fallback when a NaN makes the order undefined.
void sortFloat64s(std::span<double> values);

// The value that sortFloat64s would place at index k (k < values.size()), found by
// selection in linear time. values is reordered. Equal values are indistinguishable
// except +0 and -0, which callers here only use through a difference and an absolute
// value. A window holding a NaN has no strict ordering for selection to rely on, so it
// is insertion-sorted instead, which keeps the result (and the memory accesses)
// well-defined.
double orderStatistic(std::span<double> values, std::size_t k);

}  // namespace detector
