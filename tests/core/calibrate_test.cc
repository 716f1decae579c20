/*
 * Checks the calibration statistics, the sampling run behind them and the calibrate command around
 * both. Statistics are tested as a pure function. Sampling runs go through the Calibration
 * harness: Start puts the run on its own thread, Feed passes samples through a real shared-memory
 * ring and moves a fake clock, and Wait joins before the result is read. No real time decides when
 * a run ends, so a test has to advance the clock past the duration, request a stop or make the
 * reader fail. The command tests add a temporary HOME, so the configuration they read and write is
 * their own.
 */
#include "core/calibrate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accel/shm/ring_buffer.h"
#include "base/fake_clock.h"
#include "base/signals.h"
#include "config/config.h"
#include "fakes/fake_accel_reader.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using fakes::Batch;
using fakes::Eventually;

// The pid keeps test processes running side by side apart, and the counter does the same for the
// runs within one process, so no run meets a ring another one left behind.
std::string uniqueRingName() {
  static std::atomic<int> n{0};
  return "korvalen_calibrate_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// A device at rest: 1 g of gravity on the z axis and nothing on the others.
Batch still(int n) { return Batch(static_cast<size_t>(n), shm::Sample{0, 0, 1}); }
Batch operator+(Batch a, const Batch& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ComputeCalibration, StatisticsRoundedToFourDecimals) {
  struct Case {
    std::vector<double> in;
    CalibrationResult want;
  };
  // The first case has squared deviations 0, 0, 0.0004 and 0.0004; divided by all 4 samples that
  // is 0.0002, whose root rounds to 0.0141. The suggestion is twice the maximum before rounding:
  // 0.12345 gives 0.2469, where the rounded 0.1235 would give 0.2470. Empty input yields zeros,
  // without a division by the sample count showing up as NaN.
  for (const Case& c : {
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

// One calibration on its own thread against a fake clock, with a fake reader writing
// the batches a test hands it.
class Calibration {
 public:
  Calibration() {
    deps_.RingName = name_;
    deps_.Clock = &clock_;
    deps_.IsRoot = [] { return true; };
    deps_.NewReader = fakes::FakeAccelReader::Factory(ctl_);
    deps_.Cleanup = [] {};
    // The sample count is a running total, so it is stored and not added up.
    deps_.Progress = [this](base::Duration, int64_t samples) { collected_ = samples; };
  }
  // The stop request has to come before the join, or a run whose clock nobody advances any more
  // would never return. This also covers a test that left early on a failed assertion. The name is
  // unlinked here because a successful calibration leaves it in place.
  ~Calibration() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    (void)::shm_unlink(("/" + name_).c_str());
  }

  // Runs fn(stop, deps) on a thread and lets the reader settle.
  void Start(std::function<base::Status(std::stop_token, const CalibrateDeps&)> fn,
             bool settle = true) {
    // The outcome is stored before done_ is set, so whoever sees done_ can rely on the run being
    // over.
    thread_ = std::thread([this, fn = std::move(fn)] {
      result_ = fn(stop_.get_token(), deps_);
      done_ = true;
    });
    if (!settle) return;
    // Time advanced before the run has armed its first timer would not count towards that timer,
    // so wait for it first.
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= 1; }));
    clock_.Advance(200ms);
    // A second pending timer shows that sampling is under way. A run that has already ended arms
    // no more timers, hence the check of done_.
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= 2 || done_; }));
  }

  // Writes a batch and waits until a read has collected `want` magnitudes in all.
  void Feed(const Batch& b, int64_t want) {
    // ASSERT in a helper only leaves the helper; the calling test carries on after a failure here.
    ASSERT_TRUE(fakes::WriteThrough(*ctl_, b));
    clock_.Advance(10ms);
    // The total must match exactly: after still(20) gave 19, one more sample is awaited as 20, not
    // as 1.
    ASSERT_TRUE(Eventually([&] { return collected_ == want; }));
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. result_ is not
  // atomic; the join is what makes reading it here correct.
  base::Status Wait() {
    EXPECT_TRUE(Eventually([&] { return done_.load(); }));
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  std::string name_ = uniqueRingName();
  base::FakeClock clock_;
  std::shared_ptr<fakes::ReaderCtl> ctl_ = std::make_shared<fakes::ReaderCtl>();
  CalibrateDeps deps_;
  std::stop_source stop_;
  std::atomic<int64_t> collected_{0};
  std::atomic<bool> done_{false};

 private:
  std::thread thread_;
  base::Status result_;
};

// Runs calibrate and keeps its result.
struct calibrateFn {
  base::Duration duration;
  // Start takes its function by value, so the thread runs a copy. The shared pointer lets that
  // copy and the test's own object reach the same result, which may be read only after Wait.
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
  cal.Feed(still(20), 19);
  cal.Feed(Batch{{0.1, 0, 1}}, 20);
  cal.Feed(still(5), 25);
  cal.clock_.Advance(2s);
  ASSERT_TRUE(cal.Wait());
  const CalibrationResult& r = **fn.out;
  EXPECT_EQ(r.Samples, 25);
  EXPECT_DOUBLE_EQ(r.Max, 0.095);
  EXPECT_DOUBLE_EQ(r.Suggested, 0.19);
  // The mean is only bounded: the step alone gives 0.095 / 25 = 0.0038, and the filter's decay
  // over the five samples after it adds a little more.
  EXPECT_GT(r.Mean, 0);
  EXPECT_LT(r.Mean, 0.01);
  EXPECT_TRUE(shm::OpenRing(cal.name_)) << "the ring's name stays after a calibration";
  EXPECT_TRUE(cal.ctl_->detached);
}

// Twice a maximum of 0 would be 0, a threshold anything exceeds, so a run that did collect samples
// gets kMinSuggested instead.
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

// The run still arms a timer and needs the 200 ms to pass, but nothing beyond that. It succeeds,
// and with no samples the suggestion is 0 and not kMinSuggested.
TEST(Calibrate, NegativeDurationEndsAtOnceWithZeros) {
  Calibration cal;
  calibrateFn fn{-1s};
  cal.Start(fn, /*settle=*/false);
  ASSERT_TRUE(Eventually([&] { return cal.clock_.PendingTimers() >= 1; }));
  cal.clock_.Advance(200ms);
  ASSERT_TRUE(cal.Wait());
  EXPECT_EQ(fn.out->value().Samples, 0);
  EXPECT_EQ(fn.out->value().Suggested, 0);
}

// The clock stands still after the start, so only the stop request can end this run.
TEST(Calibrate, StopReturnsTheCause) {
  Calibration cal;
  calibrateFn fn{10s};
  cal.Start(fn);
  cal.stop_.request_stop();
  base::Status st = cal.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
}

TEST(Calibrate, ReaderFailureClosesAndUnlinksTheRing) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    Calibration cal;
    cal.ctl_->failAtStart = !later;
    calibrateFn fn{10s};
    // A reader that fails at the start may end the run before any timer is armed, and the settling
    // wait would then time out.
    cal.Start(fn, /*settle=*/later);
    if (later) {
      ASSERT_TRUE(cal.ctl_->fail.TrySend(base::Error("device gone")));
    }
    base::Status st = cal.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), later ? "sensor: device gone" : "sensor: no device");
    // Unlike after a success, the name must be gone once the reader has failed.
    EXPECT_FALSE(shm::OpenRing(cal.name_));
  }
}

// Runs on the test's own thread, which works because the failure comes before anything waits for
// the clock.
TEST(Calibrate, RingThatCannotBeCreated) {
  Calibration cal;
  cal.deps_.RingName = "no/such/dir";
  auto r = calibrate({}, 1s, cal.deps_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("creating shared memory: shm_open "))
      << r.error().text();
}

// The command: what it prints, and what --apply does to the configuration file.
class RunCalibrateTest : public ::testing::Test {
 protected:
  // Adapts the command to Start. The output stream is shared for the same reason as the result in
  // calibrateFn.
  struct runFn {
    int64_t duration_s;
    bool apply;
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    base::Status operator()(std::stop_token st, const CalibrateDeps& deps) const {
      return RunCalibrate(st, duration_s, apply, *out, deps);
    }
  };

  std::string ConfigFile() { return home_.Join(".korvalen/config.json"); }
  bool ConfigExists() { return ::access(ConfigFile().c_str(), F_OK) == 0; }

  // Must stay declared before env_, whose initializer reads its path.
  testutil::TempDir home_;
  testutil::ScopedEnv env_{"HOME", home_.path()};
};

// The refusal comes first: not even the opening line is printed, and no thread or clock is needed.
TEST_F(RunCalibrateTest, RefusesToRunWithoutRoot) {
  Calibration cal;
  cal.deps_.IsRoot = [] { return false; };
  std::ostringstream out;
  base::Status st = RunCalibrate({}, 10, true, out, cal.deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "calibrate requires root; run with: sudo korvalen calibrate");
  EXPECT_EQ(out.str(), "");
}

TEST_F(RunCalibrateTest, PrintsTheStatisticsAndAppliesTheThreshold) {
  Calibration cal;
  runFn fn{2, true};
  std::ostringstream bar;
  cal.deps_.ProgressOut = &bar;
  cal.Start(fn);
  // Eleven samples give ten magnitudes, nine of 0 and one of 0.095. That makes the mean 0.0095 and
  // the deviation sqrt(0.095² / 10 - 0.0095²) = 0.0285.
  cal.Feed(still(10) + Batch{{0.1, 0, 1}}, 10);
  cal.clock_.Advance(2s);
  ASSERT_TRUE(cal.Wait());
  auto path = config::Path();
  ASSERT_TRUE(path);
  EXPECT_EQ(fn.out->str(),
            "Calibrating for 2s, keep your laptop still on a flat surface...\n"
            "\n"
            "  Samples collected:   10\n"
            "  Mean amplitude:      0.0095g\n"
            "  Max amplitude:       0.0950g\n"
            "  Std deviation:       0.0285g\n"
            "  Suggested threshold: 0.1900g\n"
            "\n"
            "Threshold 0.1900 written to " +
                *path + "\n");
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_DOUBLE_EQ(cfg->Sensitivity, 0.19);
  // The bar went to its own stream and was wiped at the end.
  EXPECT_NE(bar.str().find("s left"), std::string::npos);
  EXPECT_EQ(bar.str().back(), '\r');
}

TEST_F(RunCalibrateTest, WithoutApplyNothingIsWritten) {
  Calibration cal;
  runFn fn{1, false};
  cal.Start(fn);
  // Two magnitudes of 0, so the suggestion printed is the lower bound, 0.0010.
  cal.Feed(still(3), 2);
  cal.clock_.Advance(1s);
  ASSERT_TRUE(cal.Wait());
  EXPECT_TRUE(
      fn.out->str().ends_with("  Suggested threshold: 0.0010g\n\nRun with --apply to save this "
                              "threshold to your config.\n"));
  EXPECT_FALSE(ConfigExists());
}

// A run without samples must not write a threshold of 0 and report success.
TEST_F(RunCalibrateTest, ApplyWithNoSamplesFailsAndLeavesTheFileAlone) {
  testutil::MakeDirs(home_.Join(".korvalen"));
  testutil::WriteFile(ConfigFile(), "{\"sensitivity\": 0.2}\n", 0600);
  Calibration cal;
  runFn fn{1, true};
  cal.Start(fn);
  cal.clock_.Advance(1s);
  base::Status st = cal.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no samples collected, threshold not written");
  EXPECT_TRUE(
      fn.out->str().ends_with("  Samples collected:   0\n"
                              "  Mean amplitude:      0.0000g\n"
                              "  Max amplitude:       0.0000g\n"
                              "  Std deviation:       0.0000g\n"
                              "  Suggested threshold: 0.0000g\n\n"
                              "No accelerometer data arrived, so these figures are not a "
                              "measurement.\n"));
  // The old threshold survives byte for byte, although the statistics were printed before the
  // failure.
  EXPECT_EQ(testutil::ReadFile(ConfigFile()), "{\"sensitivity\": 0.2}\n");
}

// Without --apply the empty run still says so before the usual invitation.
TEST_F(RunCalibrateTest, NoSamplesSaysNoDataArrived) {
  Calibration cal;
  runFn fn{1, false};
  cal.Start(fn);
  cal.clock_.Advance(1s);
  // The same empty run succeeds here, since no threshold was asked to be written.
  ASSERT_TRUE(cal.Wait());
  EXPECT_TRUE(fn.out->str().ends_with(
      "  Suggested threshold: 0.0000g\n\n"
      "No accelerometer data arrived, so these figures are not a measurement.\n"
      "Run with --apply to save this threshold to your config.\n"))
      << fn.out->str();
  EXPECT_FALSE(ConfigExists());
}

// A duration of 0 samples for 10 s while the first line still says 0s.
TEST_F(RunCalibrateTest, ZeroDurationSamplesForTenSeconds) {
  Calibration cal;
  runFn fn{0, false};
  cal.Start(fn);
  cal.clock_.Advance(9s);
  EXPECT_FALSE(cal.done_);
  // The tenth second ends the run; a duration of 0 taken literally would have ended it before the
  // first advance.
  cal.clock_.Advance(1s);
  ASSERT_TRUE(cal.Wait());
  EXPECT_TRUE(fn.out->str().starts_with("Calibrating for 0s, keep"));
}

TEST_F(RunCalibrateTest, FailuresAreWrappedAndPrintNoStatistics) {
  Calibration cal;
  cal.ctl_->failAtStart = true;
  runFn fn{5, true};
  cal.Start(fn, /*settle=*/false);
  base::Status st = cal.Wait();
  ASSERT_FALSE(st);
  // The sampling run adds "sensor: " to the reader's error and the command puts "calibration: " in
  // front.
  EXPECT_EQ(st.error().text(), "calibration: sensor: no device");
  EXPECT_EQ(fn.out->str(), "Calibrating for 5s, keep your laptop still on a flat surface...\n");
  EXPECT_FALSE(ConfigExists());
}

}  // namespace
}  // namespace core
