// The root sensor host end to end: a fake IIO accelerometer fills the fixed segment,
// which belongs to the console user, who alone may read it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"
#include "support/test_util.h"

namespace {

constexpr const char* kSegment = "/dev/shm/vib_detect_shm";

// Reads the 8-byte counter at bytes 4 to 11 of the segment; a file shorter than 16 bytes counts as
// zero. The copy is needed because offset 4 is not aligned for a 64-bit value.
uint64_t TotalCount() {
  std::string bytes = testutil::ReadFile(kSegment);
  if (bytes.size() < 16) return 0;
  uint64_t total;
  std::memcpy(&total, bytes.data() + 4, 8);  // little-endian host
  return total;
}

TEST(Sensor, FillsTheSegmentForTheConsoleUser) {
  SKIP_ON_MACOS("/dev/shm, a fake systemd seat and setpriv");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::TempDir root;
  for (const char* axis : {"x", "y", "z"}) {
    testutil::WriteFile(
        root.Join(std::string("sys/bus/iio/devices/iio:device0/in_accel_") + axis + "_raw"),
        axis == std::string("z") ? "1000\n" : "0\n");
  }
  // With the raw z value of 1000 this gives 9.80665 m/s², one g: a device lying flat at rest.
  testutil::WriteFile(root.Join("sys/bus/iio/devices/iio:device0/in_accel_scale"), "0.00980665\n");
  // Names the console user; the segment's owner is checked against this id below.
  testutil::WriteFile(root.Join("run/systemd/seats/seat0"), "ACTIVE_UID=65534\n");

  testutil::Daemon sensor({"sensor"}, {"KORVALEN_SYSROOT=" + root.path()});
  bool filling = false;
  // Allows about three seconds, 300 rounds of 10 ms. More than ten samples shows a continuing
  // flow, not just a created segment.
  for (int i = 0; i < 300 && !filling; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    filling = std::filesystem::exists(kSegment) && TotalCount() > 10;
  }
  ASSERT_TRUE(filling) << sensor.Stderr();
  struct stat st;
  ASSERT_EQ(::stat(kSegment, &st), 0);
  // The mask drops the file type bits, leaving permissions that let the owner read and nobody
  // write.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, 65534u);

  // The console user can read it; another user in the same group cannot.
  auto user = testutil::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "head", "-c", "16", kSegment});
  EXPECT_EQ(user.status, 0) << user.err;
  // Only the user id differs from the run above, so a refusal here comes from the missing group
  // and other permissions.
  auto other = testutil::RunProcess({"setpriv", "--reuid=65533", "--regid=65534", "--clear-groups",
                                     "head", "-c", "16", kSegment});
  EXPECT_NE(other.status, 0);

  EXPECT_EQ(sensor.Terminate(), 0) << sensor.Stderr();
  EXPECT_FALSE(std::filesystem::exists(kSegment));
}

TEST(Sensor, RefusesToRunWithoutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  testutil::Daemon sensor({"sensor"}, {}, std::pair<uid_t, gid_t>{65534, 65534});
  // The process must end by itself, so it is waited for and never signalled.
  EXPECT_EQ(sensor.Wait(), 1);
  EXPECT_NE(sensor.Stderr().find("Error: "), std::string::npos);
}

}  // namespace
