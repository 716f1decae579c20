#include "accel/detector/sorted_window.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "accel/detector/order_stats.h"

namespace detector {
namespace {

// The peak test's order statistics the long way: an ascending insertion sort of the
// window, the median at n/2, then the sorted absolute deviations and their value at n/2.
struct Reference {
  double median, mad;
};

Reference reference(const std::deque<double>& window) {
  std::vector<double> sorted(window.begin(), window.end());
  sortFloat64s(sorted);
  const double median = sorted[sorted.size() / 2];
  std::vector<double> dev;
  for (double x : window) dev.push_back(std::abs(x - median));
  sortFloat64s(dev);
  return {median, dev[dev.size() / 2]};
}

class Values {
 public:
  explicit Values(uint64_t seed) : state_(seed) {}
  uint64_t Bits() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 11;
  }
  // Magnitudes as the analyser sees them: non-negative, many ties from quantisation,
  // and now and then a value far larger or smaller, where rounding of the deviations
  // matters.
  double Next() {
    const uint64_t b = Bits();
    switch (b % 8) {
      case 0:
        return std::ldexp(static_cast<double>(b % 1000), -static_cast<int>(b % 60));
      case 1:
        return 0;
      default:
        return static_cast<double>(b % 41) * 0.00037;
    }
  }

 private:
  uint64_t state_;
};

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST(SortedWindowTest, SlidingMedianAndMADMatchSortingTheWindow) {
  for (std::size_t cap : {1u, 2u, 7u, 200u}) {
    Values values(cap);
    SortedWindow sw(cap);
    std::deque<double> window;
    for (int i = 0; i < 3000; ++i) {
      if (window.size() == cap) {
        sw.Erase(window.front());
        window.pop_front();
      }
      const double x = values.Next();
      sw.Insert(x);
      window.push_back(x);
      ASSERT_EQ(sw.size(), window.size());
      const Reference want = reference(window);
      ASSERT_EQ(bits(sw.Median()), bits(want.median)) << "cap " << cap << " step " << i;
      ASSERT_EQ(bits(sw.MedianAbsDeviation()), bits(want.mad)) << "cap " << cap << " step " << i;
    }
  }
}

TEST(SortedWindowTest, CountsNonFiniteValuesAside) {
  SortedWindow sw(5);
  sw.Insert(2);
  sw.Insert(std::numeric_limits<double>::quiet_NaN());
  sw.Insert(1);
  sw.Insert(std::numeric_limits<double>::infinity());
  EXPECT_EQ(sw.size(), 4u);
  EXPECT_TRUE(sw.HasNonFinite());
  EXPECT_EQ(std::vector<double>(sw.Sorted().begin(), sw.Sorted().end()),
            (std::vector<double>{1, 2}));
  sw.Erase(std::numeric_limits<double>::quiet_NaN());
  sw.Erase(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(sw.HasNonFinite());
  EXPECT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw.Median(), 2.0);
}

}  // namespace
}  // namespace detector
