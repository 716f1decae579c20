/*
 * Tests the conversion of raw readings to counts, then the polling reader as a whole. The reader
 * runs on its own thread with a fake clock, reads a temporary sysfs tree and writes into a real
 * ring. Its next sleep marks a finished poll, so a test changes files while the reader sleeps,
 * advances the clock, waits for another sleep and only then looks at the ring.
 */
#include "platform/linux/iio_accelerometer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "accel/shm/ring_buffer.h"
#include "base/fake_clock.h"
#include "support/test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, up to 10 s) until the reader has begun its n-th sleep, which
// means every poll before it is done.
bool awaitSleeps(base::FakeClock& clock, size_t n) {
  for (int i = 0; i < 10'000; ++i) {
    if (clock.Sleeps().size() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  // Giving up lets the caller's ASSERT_TRUE end the test when the reader stalls, instead of
  // hanging it.
  return false;
}

class IIOTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_MACOS("a fake IIO device in sysfs");
    // The process id in the name keeps test processes running at the same time from sharing a
    // ring.
    auto r = shm::CreateRing(fmt::format("korvalen_iio_test_{}", ::getpid()));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ring_ = std::move(*r);
  }
  void TearDown() override {
    // The thread must be joined before the ring goes away, and before `status_` and `returned_`
    // are destroyed: they are declared after `runner_`, so they would be gone before its
    // destructor joins.
    Stop();
    (void)ring_.Close();
    (void)ring_.Unlink();
  }

  void Device(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [file, text] : files) Set(name, file, text);
  }
  void Set(const std::string& device, const std::string& file, const std::string& text) {
    testutil::WriteFile(dir_.Join("sys/bus/iio/devices/" + device + "/" + file), text + "\n");
  }
  void Start(int32_t restarts = 0) {
    runner_ = std::jthread([this, restarts](std::stop_token st) {
      // `status_` is a plain member, so read it only after Stop() has joined the thread.
      // `returned_` is atomic because tests look at it while the reader runs.
      status_ = reader_.Run(st, &ring_, restarts);
      returned_ = true;
    });
  }
  void Stop() {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
  }
  // Polls once more and waits for it.
  void Tick() {
    // Counted before the clock moves, since the reader may begin its next sleep as soon as it
    // does.
    size_t n = clock_.Sleeps().size();
    clock_.Advance(IIOAccelerometer::kPollInterval);
    ASSERT_TRUE(awaitSleeps(clock_, n + 1));
  }
  std::vector<shm::Sample> All() { return ring_.ReadNew(0, 1.0).Samples; }

  testutil::TempDir dir_;
  testutil::ScopedEnv sysroot_{"KORVALEN_SYSROOT", dir_.path()};
  base::FakeClock clock_;
  shm::RingBuffer ring_;
  IIOAccelerometer reader_{clock_};
  std::jthread runner_;
  base::Status status_;
  std::atomic<bool> returned_{false};
};

TEST(IIOCountsTest, ConvertsMetresPerSecondSquaredToCounts) {
  constexpr double g = 9.80665;
  struct Case {
    double raw, offset, scale;
    std::optional<int32_t> want;
  };
  // The count is (raw + offset) * scale / g * 65536, so 90 with offset 10 gives the same 6554 as
  // 100. Finite results beyond int32 are clamped, while an infinite one has no count at all.
  for (Case c : {Case{1000, 0, g / 1000, 65536},  // 1 g
                 Case{100, 0, g / 1000, 6554},    // 6553.6 rounds up
                 Case{-50, 0, g / 1000, -3277},   // -3276.8 rounds away from zero
                 Case{90, 10, g / 1000, 6554},    // the offset is added before scaling
                 Case{1e12, 0, 1, INT32_MAX},     // held to the ring's range
                 Case{-1e12, 0, 1, INT32_MIN},
                 Case{1, 0, std::numeric_limits<double>::infinity(), std::nullopt}}) {
    EXPECT_EQ(IIOCounts(c.raw, c.offset, c.scale), c.want) << c.raw << " " << c.scale;
  }
}

TEST_F(IIOTest, PollsTheFirstCompleteDeviceEveryTenMilliseconds) {
  // device0 lacks z and is skipped; device2 is complete but comes after device1.
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "1"}, {"in_accel_scale", "1"}});
  Device("iio:device1", {{"in_accel_x_raw", "100"},
                         {"in_accel_y_raw", "-50"},
                         {"in_accel_z_raw", "1000"},
                         {"in_accel_scale", "0.00980665"}});
  Device("iio:device2",
         {{"in_accel_x_raw", "7"}, {"in_accel_y_raw", "7"}, {"in_accel_z_raw", "7"}});
  Set("iio:device2", "in_accel_scale", "1");
  Start(3);
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].X, 6554);
  EXPECT_EQ(got[0].Y, -3277);
  EXPECT_EQ(got[0].Z, 65536);
  int32_t restarts;
  // The restart count given to Start() is stored in the ring's header at byte 12.
  std::memcpy(&restarts, ring_.bytes().data() + 12, 4);
  EXPECT_EQ(restarts, 3);

  // Every poll writes one sample, without decimation; one that cannot read an axis
  // writes nothing.
  Set("iio:device1", "in_accel_x_raw", "-1000");
  Tick();
  std::remove(dir_.Join("sys/bus/iio/devices/iio:device1/in_accel_z_raw").c_str());
  Tick();
  Set("iio:device1", "in_accel_z_raw", "0");
  Tick();
  got = All();
  // Three ticks add only two samples to the first: the poll without z left no entry, so got[2]
  // comes from the poll after the file returned.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].X, -65536);
  EXPECT_EQ(got[2].Z, 0);
  for (auto d : clock_.Sleeps()) EXPECT_EQ(d, 10ms);

  EXPECT_FALSE(returned_);
  Stop();
  EXPECT_TRUE(status_.has_value());
}

TEST_F(IIOTest, PerAxisScalesAndTheSharedOffset) {
  // With the offset, each axis is 10 - 5 = 5. There is no shared scale here, so z falls back to 1
  // and gives 5 / 9.80665 * 65536, about 33414.
  Device("iio:device0", {{"in_accel_x_raw", "10"},
                         {"in_accel_y_raw", "10"},
                         {"in_accel_z_raw", "10"},
                         {"in_accel_x_scale", "0.980665"},
                         {"in_accel_y_scale", "1.96133"},
                         {"in_accel_z_scale", "bogus"},
                         {"in_accel_offset", "-5"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].X, 32768);                             // 5 * 0.1 g
  EXPECT_EQ(got[0].Y, 65536);                             // 5 * 0.2 g
  EXPECT_EQ(got[0].Z, std::lround(5 / 9.80665 * 65536));  // unreadable scale: 1
}

TEST_F(IIOTest, WithoutADeviceWritesNothingAndWaitsForStop) {
  // Without a z file this device is incomplete, which counts the same as having none.
  Device("iio:device0", {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "1"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  for (size_t n = 2; n <= 4; ++n) {
    // An hour is meant to outlast the reader's sleep, so the test does not depend on how long it
    // waits between attempts.
    clock_.Advance(std::chrono::hours(1));
    ASSERT_TRUE(awaitSleeps(clock_, n));
  }
  EXPECT_FALSE(returned_);
  EXPECT_EQ(ring_.ReadNew(0, 1.0).Total, 0u);
  Stop();
  EXPECT_TRUE(status_.has_value());
}

// The host cuts the reader off and releases the ring while the poll loop still runs:
// later polls must not write into the unmapped segment.
TEST_F(IIOTest, DetachedReaderKeepsPollingWithoutWriting) {
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "2"}, {"in_accel_z_raw", "3"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  Tick();
  EXPECT_EQ(ring_.ReadNew(0, 1.0).Total, 2u);
  // Detach() has to come before Close(), because the reader thread is still polling and would
  // otherwise write to memory that is no longer mapped.
  reader_.Detach();
  ASSERT_TRUE(ring_.Close().has_value());
  Tick();
  Tick();
  EXPECT_FALSE(returned_);
  Stop();
  EXPECT_TRUE(status_.has_value());
}

}  // namespace
}  // namespace platform
