/*
 * Checks that a list taken from an actionHolder outlives its replacement, and that get and set can
 * run at once from several threads.
 */
#include "actions/action.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/sound_action.h"

namespace actions {
namespace {

TEST(ActionHolderTest, AListTakenStaysValidAfterSet) {
  actionHolder holder({std::make_shared<SoundAction>("alarm_beep.wav")});
  ActionList taken = holder.get();
  holder.set({});
  EXPECT_TRUE(holder.get().empty());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(dynamic_cast<const SoundAction&>(*taken[0]).File, "alarm_beep.wav");
}

// Readers and a reloading writer at once; the sanitizer build checks the locking.
TEST(ActionHolderTest, ConcurrentGetAndSet) {
  actionHolder holder;
  {
    // The jthreads join when this block ends, so the checks after it run with no reader left.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&holder] {
        for (int i = 0; i < 2000; ++i) {
          // A failed ASSERT returns from this reader's lambda only; the writer and other readers
          // go on.
          for (const auto& a : holder.get()) ASSERT_EQ(a->Name(), "sound");
        }
      });
    }
    for (int i = 0; i < 2000; ++i) {
      holder.set({std::make_shared<SoundAction>(std::to_string(i))});
    }
  }
  // The writer's last pass has i = 1999, so one action with that file name must remain.
  ASSERT_EQ(holder.get().size(), 1u);
  EXPECT_EQ(dynamic_cast<const SoundAction&>(*holder.get()[0]).File, "1999");
}

}  // namespace
}  // namespace actions
