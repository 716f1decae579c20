/*
 * Exercises a bounded event history that keeps the newest 500 events, counts everything ever
 * appended, and turns a caller's last seen count into the index of its first unseen event. Each
 * event carries its number as its amplitude, so the tests can tell from the values alone which
 * events survived and in what order. The last test covers a set of source names that refuses an
 * unknown one.
 */
#include "accel/detector/event_list.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace detector {
namespace {

Event numbered(int i) {
  Event ev;
  ev.Time = base::TimePoint{} + std::chrono::seconds(i);
  ev.Amplitude = i;
  return ev;
}

int numberOf(const Event& ev) { return static_cast<int>(ev.Amplitude); }

TEST(EventListTest, KeepsTheNewest500OldestFirst) {
  EventList list;
  for (int i = 1; i <= 1234; ++i) {
    list.Append(numbered(i));
    ASSERT_EQ(list.size(), static_cast<std::size_t>(std::min(i, 500)));
    ASSERT_EQ(numberOf(list.back()), i);
  }
  EXPECT_EQ(list.Appended(), 1234);
  // 1234 appended less 500 kept leaves 734 dropped, so the oldest one left is 735.
  EXPECT_EQ(numberOf(list.front()), 735);
  int want = 735;
  for (const Event& ev : list) EXPECT_EQ(numberOf(ev), want++);
  EXPECT_EQ(want, 1235);
}

TEST(EventListTest, TheFirstDropRemovesOnlyTheOldest) {
  EventList list;
  for (int i = 1; i <= 501; ++i) list.Append(numbered(i));
  EXPECT_EQ(list.size(), 500u);
  EXPECT_EQ(numberOf(list[0]), 2);
  EXPECT_EQ(numberOf(list[499]), 501);
}

TEST(EventListTest, FirstNewCountsFromEverythingAppended) {
  EventList list;
  EXPECT_EQ(list.FirstNew(0), 0u);
  for (int i = 1; i <= 3; ++i) list.Append(numbered(i));
  EXPECT_EQ(list.FirstNew(0), 0u);
  EXPECT_EQ(list.FirstNew(2), 2u);
  EXPECT_EQ(list.FirstNew(3), 3u);

  for (int i = 4; i <= 520; ++i) list.Append(numbered(i));  // 20 dropped
  // An owner that took 510 events has 10 new ones, at the end of the full list.
  EXPECT_EQ(list.FirstNew(510), 490u);
  // Index 490 is the count seen, 510, less the 20 dropped; the list starts at event 21, so that
  // place holds 21 + 490 = 511.
  EXPECT_EQ(numberOf(list[list.FirstNew(510)]), 511);
  EXPECT_EQ(list.FirstNew(520), 500u);
  // One that fell behind by more than the list holds gets what is left.
  EXPECT_EQ(list.FirstNew(3), 0u);
  // Counts out of range are harmless.
  EXPECT_EQ(list.FirstNew(-5), 0u);
  EXPECT_EQ(list.FirstNew(9999), 500u);
}

TEST(EventListTest, CopiesAndMovesKeepTheOrder) {
  EventList list;
  for (int i = 1; i <= 510; ++i) list.Append(numbered(i));
  EventList copy = list;
  EventList moved = std::move(list);
  for (const EventList* l : {&copy, &moved}) {
    ASSERT_EQ(l->size(), 500u);
    EXPECT_EQ(numberOf(l->front()), 11);
    EXPECT_EQ(l->Appended(), 510);
  }
  // The moved-from list starts over cleanly.
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move)
  // The list had already dropped events before the move, so a leftover position or count would
  // show here.
  list.Append(numbered(1));
  list.Append(numbered(2));
  EXPECT_EQ(numberOf(list[0]), 1);
  EXPECT_EQ(numberOf(list[1]), 2);
  EXPECT_EQ(list.Appended(), 2);
}

TEST(SourceSetTest, HoldsEachKnownNameOnce) {
  SourceSet set;
  EXPECT_TRUE(set.Add(kSTALTA));
  EXPECT_TRUE(set.Add(kCUSUM));
  // Adding a held name again still succeeds but leaves the size at 2.
  EXPECT_TRUE(set.Add(kSTALTA));
  EXPECT_FALSE(set.Add("LOUDNESS"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.Contains("STA/LTA"));
  EXPECT_FALSE(set.Contains(kPeak));
  // Listed in the opposite order to the adds above, so equality must not depend on order.
  EXPECT_EQ(set, (SourceSet{kCUSUM, kSTALTA}));
  EXPECT_FALSE(set == (SourceSet{kCUSUM}));
}

}  // namespace
}  // namespace detector
