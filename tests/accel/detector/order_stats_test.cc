/*
 * Checks an ascending, stable sort of doubles and a selection of the k-th smallest value. The sort
 * is pinned on short hand-written lists and then serves as the reference: the selection must
 * return the same bits as sorting a copy and indexing it, also with NaN and infinities in the
 * input.
 */
#include "accel/detector/order_stats.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace detector {
namespace {

TEST(SortFloat64sTest, SortsAscending) {
  std::vector<double> v{3, -1, 2, 2, 0, -7.5, 10};
  sortFloat64s(v);
  EXPECT_EQ(v, (std::vector<double>{-7.5, -1, 0, 2, 2, 3, 10}));
}

TEST(SortFloat64sTest, EqualValuesKeepTheirOrder) {
  // +0 and -0 compare equal, so their order shows whether the sort is stable.
  std::vector<double> v{1.0, -0.0, 0.0, -0.0, -1.0};
  sortFloat64s(v);
  EXPECT_EQ(v[0], -1.0);
  // The sign bit is read because == cannot tell -0 from +0.
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_FALSE(std::signbit(v[2]));
  EXPECT_TRUE(std::signbit(v[3]));
}

// Deterministic pseudo-random values with many ties, as a window of quantised samples
// would hold.
std::vector<double> window(uint64_t seed, std::size_t n) {
  std::vector<double> v(n);
  for (double& x : v) {
    // Unsigned arithmetic wraps, so a seed gives the same values on every run. Only 37 different
    // values can come out, so lengths from 49 up must contain ties.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>((seed >> 40) % 37) * 0.00025;
  }
  return v;
}

TEST(OrderStatisticTest, MatchesTheInsertionSortAtTheMiddleForOddAndEvenLengths) {
  for (std::size_t n : {1u, 2u, 49u, 50u, 59u, 199u, 200u}) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      std::vector<double> values = window(seed * 7919 + n, n);
      std::vector<double> sorted = values;
      sortFloat64s(sorted);
      const double got = orderStatistic(values, n / 2);
      ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(sorted[n / 2]))
          << "n=" << n << " seed=" << seed;
    }
  }
}

TEST(OrderStatisticTest, EvenLengthTakesTheUpperMiddleWithoutAveraging) {
  std::vector<double> v{4, 1, 3, 2};
  // Sorted, this is 1, 2, 3, 4; index 4 / 2 = 2 holds 3, where averaging would give 2.5.
  EXPECT_EQ(orderStatistic(v, v.size() / 2), 3.0);
}

TEST(OrderStatisticTest, ValuesWithNaNGiveTheInsertionSortResult) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> cases{
      {5, nan, 1, 4, 2, 3, 0},
      {nan, nan, nan, 1, 2},
      {inf, 1, nan, -inf, 3, 2},
  };
  for (const auto& input : cases) {
    for (std::size_t k = 0; k < input.size(); ++k) {
      std::vector<double> sorted = input;
      sortFloat64s(sorted);
      std::vector<double> values = input;
      const double got = orderStatistic(values, k);
      // NaN is unequal even to itself, so the results are compared by bit pattern.
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(sorted[k])) << k;
    }
  }
}

}  // namespace
}  // namespace detector
