/*
 * Checks a fixed-capacity ring of doubles that overwrites its oldest value once full and gives its
 * contents oldest first, as a slice or into a caller's buffer. A table of capacities and push
 * counts drives the common checks, and two further tests cover the oldest value and an output
 * buffer shorter than the contents.
 */
#include "accel/detector/ring.h"

#include <vector>

#include <gtest/gtest.h>

namespace detector {
namespace {

struct RingCase {
  const char* name;
  std::size_t cap;
  int pushes;  // values 1, 2, ... pushed in order
  // Expected contents afterwards: capacity 4 and 6 pushes leave 3, 4, 5, 6.
  std::vector<double> slice;
};

class RingFloatTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingFloatTest, HoldsTheNewestValuesOldestFirst) {
  const RingCase& c = GetParam();
  RingFloat ring = NewRingFloat(c.cap);
  for (int i = 1; i <= c.pushes; ++i) ring.Push(i);
  EXPECT_EQ(ring.Len(), c.slice.size());
  EXPECT_EQ(ring.Slice(), c.slice);

  // The two spare places hold -1, which is never pushed, so the place just after the slice exists
  // even for a full ring and shows an overrun.
  std::vector<double> out(c.cap + 2, -1.0);
  EXPECT_EQ(ring.SliceInto(out), c.slice.size());
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + c.slice.size()), c.slice);
  EXPECT_EQ(out[c.slice.size()], -1.0) << "wrote past its length";
}

INSTANTIATE_TEST_SUITE_P(Fills, RingFloatTest,
                         ::testing::Values(RingCase{"Empty", 4, 0, {}},
                                           RingCase{"Partial", 4, 3, {1, 2, 3}},
                                           RingCase{"ExactlyFull", 4, 4, {1, 2, 3, 4}},
                                           RingCase{"WrappedOnce", 4, 6, {3, 4, 5, 6}},
                                           RingCase{"WrappedToStart", 4, 8, {5, 6, 7, 8}},
                                           RingCase{"WrappedManyTimes", 3, 100, {98, 99, 100}},
                                           RingCase{"CapacityZeroIgnoresPushes", 0, 5, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RingFloatTest, OldestIsTheValueTheNextPushReplacesOnceFull) {
  RingFloat ring(3);
  ring.Push(1);
  ring.Push(2);
  EXPECT_EQ(ring.Oldest(), 1.0);
  ring.Push(3);
  EXPECT_EQ(ring.Oldest(), 1.0);
  // The fourth push into three places overwrites 1, which makes 2 the oldest.
  ring.Push(4);
  EXPECT_EQ(ring.Oldest(), 2.0);
  EXPECT_EQ(ring.Slice().front(), ring.Oldest());
}

TEST(RingFloatTest, SliceIntoAShortBufferGivesTheNewestValues) {
  RingFloat ring(5);
  for (int i = 1; i <= 7; ++i) ring.Push(i);  // holds 3..7
  std::vector<double> out(2);
  EXPECT_EQ(ring.SliceInto(out), 2u);
  EXPECT_EQ(out, (std::vector<double>{6, 7}));

  RingFloat partial(5);
  for (int i = 1; i <= 3; ++i) partial.Push(i);
  // This ring has two places still unused, so the newest values must be counted back from the last
  // push and not from the end of the storage.
  EXPECT_EQ(partial.SliceInto(out), 2u);
  EXPECT_EQ(out, (std::vector<double>{2, 3}));
}

}  // namespace
}  // namespace detector
