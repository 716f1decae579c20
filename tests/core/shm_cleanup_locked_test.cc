/*
 * Leaves a closed but still named segment behind and checks that CleanupSHM removes it with one
 * log line, and that a second call, finding nothing, adds no line.
 */
#include "core/shm_cleanup.h"

#include <gtest/gtest.h>

#include "accel/shm/ring_buffer.h"
#include "support/test_util.h"

namespace core {
namespace {

TEST(CleanupSHMTest, RemovesTheStaleSegmentAndSaysSoOnlyThen) {
  {
    auto ring = shm::CreateRing(shm::SegmentName);
    ASSERT_TRUE(ring.has_value()) << ring.error().text();
  }  // closed, not unlinked: what a crashed run leaves behind

  testutil::LogCapture log;
  CleanupSHM();
  EXPECT_TRUE(log.Has({" INFO cleaned up stale shm segment name=vib_detect_shm\n"})) << log.Text();
  EXPECT_FALSE(shm::OpenRing(shm::SegmentName).has_value());

  CleanupSHM();
  EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
}

}  // namespace
}  // namespace core
