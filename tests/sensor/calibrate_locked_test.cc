// Calibration and the motion source as root with this host's own reader, on the system
// ring "vib_detect_shm", fed by a fake IIO accelerometer under KORVALEN_SYSROOT.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "fakes/fake_accel_reader.h"
#include "platform/shm/ring_buffer.h"
#include "sensor/accelerometer.h"
#include "sensor/calibrate.h"
#include "support/test_util.h"

namespace sensor {

using core::AccelConfig;
using core::Event;
using core::RawReading;
namespace {

// A device at rest: 1 g on z, in m/s² with a scale of 1.
class FakeIIO : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__APPLE__)
    GTEST_SKIP() << "the IIO reader is the linux backend's";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as CI runs";
    const std::string dev = root_.Join("sys/bus/iio/devices/iio:device0");
    testutil::MakeDirs(dev);
    testutil::WriteFile(dev + "/in_accel_x_raw", "0\n");
    testutil::WriteFile(dev + "/in_accel_y_raw", "0\n");
    testutil::WriteFile(dev + "/in_accel_z_raw", "9.80665\n");
    testutil::WriteFile(dev + "/in_accel_scale", "1\n");
  }
  void TearDown() override {
    (void)::shm_unlink(std::string("/").append(shm::SegmentName).c_str());
  }

  testutil::TempDir root_;
  testutil::ScopedEnv sysroot_{"KORVALEN_SYSROOT", root_.path()};
  testutil::TempDir home_;
  testutil::ScopedEnv env_{"HOME", home_.path()};
};

// The reader polls every 10 ms and the ring is read from its creation on, so two seconds
// (plus the 200 ms of settling) give about 200 samples. The bounds are loose on purpose:
// the machine may be busy.
TEST_F(FakeIIO, CalibrateForTwoSecondsCollectsAboutTwoHundredSamples) {
  base::Result<CalibrationResult> got = calibrate({}, std::chrono::seconds(2), {});
  ASSERT_TRUE(got) << got.error().text();
  RecordProperty("samples", static_cast<int>(got->Samples));
  EXPECT_GE(got->Samples, 100);
  EXPECT_LE(got->Samples, 260);
  // A still device: nothing left after the high-pass, so the lower bound is proposed.
  EXPECT_EQ(got->Max, 0);
  EXPECT_EQ(got->Suggested, kMinSuggested);
  EXPECT_TRUE(shm::OpenRing(shm::SegmentName)) << "the ring stays after calibrating";
}

TEST_F(FakeIIO, RootMotionSourceReadsTheDeviceThroughItsOwnRing) {
  std::stop_source stop;
  std::mutex mu;
  std::vector<RawReading> readings;
  base::Status result;
  std::thread t([&] {
    result = SystemMotionSource(AccelDeps{})
                 .Start(
                     stop.get_token(), AccelConfig{.Sensitivity = 0.05}, [](const Event&) {},
                     [&](const RawReading& r) {
                       std::lock_guard l(mu);
                       readings.push_back(r);
                     },
                     nullptr);
  });
  bool got = fakes::Eventually([&] {
    std::lock_guard l(mu);
    return !readings.empty();
  });
  stop.request_stop();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_NEAR(readings[0].Z, 1.0, 1e-4);
  EXPECT_NEAR(readings[0].Amplitude, 1.0, 1e-4);
  EXPECT_TRUE(result.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace sensor
