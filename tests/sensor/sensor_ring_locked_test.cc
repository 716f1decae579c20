#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/shm/ring_buffer.h"
#include "sensor/sensor_ring.h"
#include "support/test_util.h"

namespace sensor {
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

// The console user's own watch sweeps at start and before each restart of its motion
// source; the segment it finds there is the sensor host's live ring, now that user's
// own, and must survive the sweep.
TEST(CleanupSHMTest, LeavesTheRingAloneWhenNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the sensor host";
  auto ring = shm::CreateRing(shm::SegmentName, shm::Owner{65534, 65534});
  ASSERT_TRUE(ring.has_value()) << ring.error().text();
  EXPECT_EQ(testutil::RunAs(65534, 65534,
                            [] {
                              CleanupSHM();
                              return shm::OpenRing(shm::SegmentName).has_value() ? 0 : 1;
                            }),
            0);
  struct stat st{};
  EXPECT_EQ(::stat("/dev/shm/vib_detect_shm", &st), 0);
  EXPECT_TRUE(ring->Unlink().has_value());
}

}  // namespace
}  // namespace sensor
