/*
 * Checks the calibration arithmetic on plain numbers, then whole calibrations on a ring filled by
 * a fake reader and timed by a fake clock. calibrateFn is the task that Calibration starts; it
 * leaves its result where the test can read it after Wait. Tests that feed samples do so before
 * moving the clock, because the clock ends the collecting. A successful run leaves the ring under
 * its name, while a reader that fails or cannot start takes the name with it.
 */
#include "sensor/calibrate.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "base/task_group.h"
#include "fakes/fake_accel_reader.h"
#include "platform/shm/ring_buffer.h"
#include "support/calibration.h"
#include "support/test_util.h"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using fakes::Batch;
using fakes::Eventually;
using testutil::Calibration;

Batch still(int n) { return Batch(static_cast<size_t>(n), shm::Sample{0, 0, 1}); }

TEST(ComputeCalibration, StatisticsRoundedToFourDecimals) {
  struct Case {
    std::vector<double> in;
    CalibrationResult want;
  };
  for (const Case& c : {
           // The deviation divides by the count: the squares of 0.02 and -0.02 sum to 0.0008, a
           // quarter of that is 0.0002, and its root rounds to 0.0141. The suggestion doubles the
           // unrounded maximum, so 0.12345 gives 0.2469 and not 0.2470. Empty input suggests 0,
           // not the lower bound.
           Case{{1.0, 1.0, 1.02, 0.98}, {4, 1.0, 1.02, 0.0141, 2.04}},
           Case{{0.12345}, {1, 0.1235, 0.1235, 0, 0.2469}},  // halves away from zero
           Case{{}, {0, 0, 0, 0, 0}},
       }) {
    CalibrationResult got = computeCalibration(c.in);
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(got.Samples, c.want.Samples);
    EXPECT_DOUBLE_EQ(got.Mean, c.want.Mean);
    EXPECT_DOUBLE_EQ(got.Max, c.want.Max);
    EXPECT_DOUBLE_EQ(got.StdDev, c.want.StdDev);
    EXPECT_DOUBLE_EQ(got.Suggested, c.want.Suggested);
  }
}

// Runs calibrate and keeps its result.
struct calibrateFn {
  base::Duration duration;
  // Held by pointer so that the const call operator can store into it and copies of the functor
  // share one result.
  std::shared_ptr<base::Result<CalibrationResult>> out =
      std::make_shared<base::Result<CalibrationResult>>();
  base::Status operator()(std::stop_token st, const CalibrateDeps& deps) const {
    *out = SystemCalibrator(deps).Calibrate(st, duration);
    if (!*out) return base::Fail(out->error());
    return {};
  }
};

// Still input has no high-passed magnitude at all; a 0.1 g step shows as 0.095 g, as the
// analyser would report it. The first sample only primes the filter.
TEST(Calibrate, CollectsTheHighPassedMagnitudeOfEverySample) {
  Calibration cal;
  calibrateFn fn{2s};
  cal.Start(fn);
  // The second arguments trail the samples fed so far (20, 21, 26) by one, because the priming
  // sample is not counted.
  cal.Feed(still(20), 19);
  cal.Feed(Batch{{0.1, 0, 1}}, 20);
  cal.Feed(still(5), 25);
  cal.clock_.Advance(2s);
  ASSERT_TRUE(cal.Wait());
  const CalibrationResult& r = **fn.out;
  EXPECT_EQ(r.Samples, 25);
  EXPECT_DOUBLE_EQ(r.Max, 0.095);
  EXPECT_DOUBLE_EQ(r.Suggested, 0.19);
  EXPECT_GT(r.Mean, 0);
  EXPECT_LT(r.Mean, 0.01);
  EXPECT_TRUE(shm::OpenRing(cal.name_)) << "the ring's name stays after a calibration";
  EXPECT_TRUE(cal.ctl_->detached);
}

TEST(Calibrate, PerfectlyStillInputStillSuggestsTheLowerBound) {
  Calibration cal;
  calibrateFn fn{1s};
  cal.Start(fn);
  cal.Feed(still(50), 49);
  cal.clock_.Advance(1s);
  ASSERT_TRUE(cal.Wait());
  EXPECT_EQ(fn.out->value().Samples, 49);
  EXPECT_EQ(fn.out->value().Max, 0);
  EXPECT_DOUBLE_EQ(fn.out->value().Suggested, kMinSuggested);
}

TEST(Calibrate, NegativeDurationEndsAtOnceWithZeros) {
  Calibration cal;
  calibrateFn fn{-1s};
  cal.Start(fn, /*settle=*/false);
  // The timer must be pending before the clock moves, or the advance could come too early and
  // leave the task waiting.
  ASSERT_TRUE(Eventually([&] { return cal.clock_.PendingTimers() >= 1; }));
  cal.clock_.Advance(200ms);
  ASSERT_TRUE(cal.Wait());
  EXPECT_EQ(fn.out->value().Samples, 0);
  EXPECT_EQ(fn.out->value().Suggested, 0);
}

TEST(Calibrate, StopReturnsTheCause) {
  Calibration cal;
  calibrateFn fn{10s};
  cal.Start(fn);
  cal.stop_.request_stop();
  base::Status st = cal.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
}

// Covers a reader that fails at once and one that fails while running; both errors gain the
// "sensor: " prefix.
TEST(Calibrate, ReaderFailureClosesAndUnlinksTheRing) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    Calibration cal;
    cal.ctl_->failAtStart = !later;
    calibrateFn fn{10s};
    cal.Start(fn, /*settle=*/later);
    if (later) {
      ASSERT_TRUE(cal.ctl_->fail.TrySend(base::Error("device gone")));
    }
    base::Status st = cal.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), later ? "sensor: device gone" : "sensor: no device");
    EXPECT_FALSE(shm::OpenRing(cal.name_));
  }
}

// Without a thread for the reader the ring goes as after a reader failure.
TEST(Calibrate, AReaderWithoutAThreadClosesAndUnlinksTheRing) {
  // Only the "reader" thread fails to start, so calibrate can be called directly: it returns
  // without the clock moving.
  base::ScopedThreadStartFault noReader([](std::string_view kind) { return kind == "reader"; });
  Calibration cal;
  auto r = calibrate({}, 1s, cal.deps_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("sensor: starting reader thread: ")) << r.error().text();
  EXPECT_FALSE(shm::OpenRing(cal.name_));
}

TEST(Calibrate, RingThatCannotBeCreated) {
  Calibration cal;
  cal.deps_.RingName = std::string(300, 'x');  // too long for Linux's and a Mac's shm names
  auto r = calibrate({}, 1s, cal.deps_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("creating shared memory: shm_open "))
      << r.error().text();
}

}  // namespace
}  // namespace sensor
