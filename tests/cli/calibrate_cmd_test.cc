/*
 * Runs RunCalibrate against a fake sensor and a hand-driven clock, then checks the printed report
 * and the configuration file. Most tests go through a Calibration in a fixed order: Start launches
 * the command, Feed delivers samples, advancing the clock ends the run, and Wait returns its
 * status. HOME points at a temporary directory, so a written threshold lands there.
 */
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "config/config.h"
#include "fakes/fake_accel_reader.h"
#include "support/calibration.h"
#include "support/test_util.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using fakes::Batch;
using testutil::Calibration;

// A device lying flat and at rest: 1 g along z and nothing on the other axes, for n samples.
Batch still(int n) { return Batch(static_cast<size_t>(n), shm::Sample{0, 0, 1}); }
Batch operator+(Batch a, const Batch& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The command: what it prints, and what --apply does to the configuration file.
class RunCalibrateTest : public ::testing::Test {
 protected:
  // The callable handed to Calibration::Start, which supplies the stop token and the fake
  // dependencies. The output stream is shared, so a copy of this object writes to the same stream
  // the test reads after Wait.
  struct runFn {
    int64_t duration_s;
    bool apply;
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    // Null unless a test wants the progress bar, which has a stream of its own apart from the
    // report.
    std::ostream* progress = nullptr;
    base::Status operator()(std::stop_token st, const sensor::CalibrateDeps& deps) const {
      return RunCalibrate(st, duration_s, apply, *out, deps, progress);
    }
  };

  std::string ConfigFile() { return home_.Join(".korvalen/config.json"); }
  bool ConfigExists() { return ::access(ConfigFile().c_str(), F_OK) == 0; }

  testutil::TempDir home_;
  // Must stay below home_: its initializer needs the directory's path, and being declared later it
  // is destroyed first, while the directory still exists.
  testutil::ScopedEnv env_{"HOME", home_.path()};
};

TEST_F(RunCalibrateTest, RefusesToRunWithoutRoot) {
  Calibration cal;
  cal.host_.SetRoot(false);
  std::ostringstream out;
  // Called directly, without Start, because the root check comes before any sampling. The empty
  // output below shows it also comes before the opening line.
  base::Status st = RunCalibrate({}, 10, true, out, cal.deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "calibrate requires root; run with: sudo korvalen calibrate");
  EXPECT_EQ(out.str(), "");
}

TEST_F(RunCalibrateTest, PrintsTheStatisticsAndAppliesTheThreshold) {
  Calibration cal;
  std::ostringstream bar;
  runFn fn{2, true};
  fn.progress = &bar;
  cal.Start(fn);
  // Eleven samples go in and ten are counted. Nine amplitudes are 0 and one is 0.095, so the mean
  // is 0.095 / 10 = 0.0095, the deviation is 0.095 * 0.3 = 0.0285 and the threshold is twice the
  // maximum, 0.19.
  cal.Feed(still(10) + Batch{{0.1, 0, 1}}, 10);
  cal.clock_.Advance(2s);
  ASSERT_TRUE(cal.Wait());
  auto path = cli::CommandStore().Path();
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
  auto cfg = cli::CommandStore().Load();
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
  // Samples without any movement still suggest 0.0010 and not 0. Only a run with no samples
  // reports 0.0000.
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
  // The old content is compared byte for byte at the end, so even rewriting the same value in
  // another layout would fail.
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
  EXPECT_EQ(testutil::ReadFile(ConfigFile()), "{\"sensitivity\": 0.2}\n");
}

// Without --apply the empty run still says so before the usual invitation.
TEST_F(RunCalibrateTest, NoSamplesSaysNoDataArrived) {
  Calibration cal;
  runFn fn{1, false};
  cal.Start(fn);
  cal.clock_.Advance(1s);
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
  // Checking at 9 s tells a ten-second run from one that ended at once; the next second then
  // completes it.
  cal.clock_.Advance(9s);
  EXPECT_FALSE(cal.done_);
  cal.clock_.Advance(1s);
  ASSERT_TRUE(cal.Wait());
  EXPECT_TRUE(fn.out->str().starts_with("Calibrating for 0s, keep"));
}

TEST_F(RunCalibrateTest, FailuresAreWrappedAndPrintNoStatistics) {
  Calibration cal;
  // The opening line is printed before the sensor starts, so it is the only output when the start
  // fails. Apply is set, so the absent file also shows that the failure ends the command before
  // the write.
  cal.ctl_->failAtStart = true;
  runFn fn{5, true};
  cal.Start(fn, /*settle=*/false);
  base::Status st = cal.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "calibration: sensor: no device");
  EXPECT_EQ(fn.out->str(), "Calibrating for 5s, keep your laptop still on a flat surface...\n");
  EXPECT_FALSE(ConfigExists());
}

}  // namespace
}  // namespace cli
