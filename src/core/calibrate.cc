/*
 * Records how much a resting machine shakes and derives a motion threshold from it. RunCalibrate
 * checks for root, runs the shared memory cleanup and goes through SystemCalibrator to calibrate,
 * which starts a SensorRing, reads it on a ticker and feeds each new sample through a detector's
 * filter. Once the duration is over, computeCalibration reduces the collected magnitudes to
 * rounded statistics and a suggestion. RunCalibrate prints these and, when asked to apply them,
 * stores the suggestion as the config's Sensitivity. Cancellation and sensor errors end the run
 * without figures.
 */
#include "core/calibrate.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accel/detector/detector.h"
#include "accel/shm/ring_buffer.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signals.h"
#include "config/config.h"
#include "core/sensor_ring.h"
#include "core/shm_cleanup.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSettle = 200ms;
constexpr base::Duration kReadInterval = 10ms;
// Longer durations would overflow the clock's nanoseconds; nobody calibrates for decades.
constexpr int64_t kMaxDurationSeconds = 1'000'000'000;

// round(x * 10000) / 10000 with halves away from zero, as std::round does.
double round4(double x) { return std::round(x * 10000) / 10000; }

// The high-passed magnitude of each sample, through the analyser's own filter so that
// the numbers mean what Sensitivity means. The analyser's detectors run along and are
// ignored.
class magnitudes {
 public:
  // Time is derived from the sample's index, not from a clock: at a rate of 100 per second, index
  // 50 gets t = 0.5. Reading samples late or in batches therefore doesn't change the result, but
  // they must be added in order.
  void Add(const shm::Sample& s) {
    const double t = static_cast<double>(seen_) / static_cast<double>(filter_.FS());
    const double v = filter_.Process(s.X, s.Y, s.Z, t);
    if (seen_++ > 0) values_.push_back(v);  // the first sample only primes the filter
  }
  const std::vector<double>& values() const { return values_; }

 private:
  // Carries its state from sample to sample, so one instance has to serve the whole run.
  detector::Detector filter_ = detector::New();
  // Once a sample has arrived, this is one more than the size of values_.
  int64_t seen_ = 0;
  std::vector<double> values_;
};

// A one-line bar redrawn in place; written only when its text changes.
class progressBar {
 public:
  progressBar(std::ostream& out, base::Duration total) : out_(out), total_(total) {}

  void Update(base::Duration elapsed) {
    constexpr int kWidth = 30;
    // A total of zero counts as complete, which also avoids dividing by it. With 5s of 10s
    // elapsed, frac is 0.5 and 15 of the 30 cells are filled.
    const double frac =
        total_.count() > 0
            ? std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total_.count()),
                         0.0, 1.0)
            : 1.0;
    const auto filled = static_cast<int>(frac * kWidth);
    // Rounded up, so 4.2s left shows as 5s and 0s appears only when the total is reached. An
    // overrun is held at 0.
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(std::max(total_ - elapsed, base::Duration{}));
    // The trailing space matters when the count loses a digit: going from 10s to 9s, the one
    // leftover column already holds a blank.
    std::string line =
        fmt::format("\r  [{}{}] {}s left ", std::string(static_cast<size_t>(filled), '#'),
                    std::string(static_cast<size_t>(kWidth - filled), ' '), left.count());
    if (line == last_) return;
    out_ << line << std::flush;
    // Remembers the widest line drawn, so that Clear also covers remains of longer ones.
    width_ = std::max(width_, line.size());
    last_ = std::move(line);
  }

  // Wipes the bar so that what is printed next starts on a clean line.
  void Clear() {
    if (width_ == 0) return;
    out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
  }

 private:
  std::ostream& out_;
  base::Duration total_;
  std::string last_;
  size_t width_ = 0;
};

}  // namespace

// Works in two passes, as the deviation needs the finished mean. It divides by n, not n - 1: for
// 0.01 and 0.03 the mean is 0.02, the deviation 0.01, the maximum 0.03 and the suggestion 0.06.
// Empty input returns early, before any division by zero.
CalibrationResult computeCalibration(std::span<const double> values) {
  CalibrationResult r;
  if (values.empty()) return r;
  const auto n = static_cast<double>(values.size());
  double sum = 0;
  double max = 0;
  for (double v : values) {
    sum += v;
    max = std::max(max, v);
  }
  const double mean = sum / n;
  double sq = 0;
  for (double v : values) sq += (v - mean) * (v - mean);
  r.Samples = static_cast<int64_t>(values.size());
  r.Mean = round4(mean);
  r.Max = round4(max);
  r.StdDev = round4(std::sqrt(sq / n));
  // Doubles the unrounded maximum: 0.01004 gives Max 0.01 but Suggested 0.0201.
  r.Suggested = round4(2 * max);
  return r;
}

base::Result<CalibrationResult> calibrate(std::stop_token st, base::Duration duration,
                                          const CalibrateDeps& deps) {
  const std::string name = deps.RingName.empty() ? std::string(shm::SegmentName) : deps.RingName;
  base::Clock& clock = deps.Clock ? *deps.Clock : base::Clock::Real();

  base::Result<std::unique_ptr<SensorRing>> created = SensorRing::Create({.Name = name});
  if (!created) return base::Wrapped("creating shared memory", created.error());
  // The ring stays owned by `created`, so the reference is good until this function returns.
  SensorRing& ring = **created;
  std::unique_ptr<sensor::Reader> reader = deps.NewReader ? deps.NewReader() : nullptr;
  if (auto started = ring.Start(st, std::move(reader), clock, kSettle); !started) {
    return std::unexpected(started.error());
  }
  base::Error failure;

  magnitudes mags;
  // The lower bound is applied only when there are samples. An empty run keeps its unraised
  // suggestion, and RunCalibrate recognises it by Samples being 0.
  auto finish = [&mags] {
    CalibrationResult res = computeCalibration(mags.values());
    if (res.Samples > 0) res.Suggested = std::max(res.Suggested, kMinSuggested);
    return res;
  };
  // Tested after the ring has started, so even a zero or negative duration reports a sensor that
  // cannot start. No ticker is ever built with such a duration.
  if (duration <= base::Duration::zero()) return finish();

  const base::TimePoint start = clock.Now();
  base::Ticker tick(clock, kReadInterval);
  // Used as a one-shot timer: its first tick ends the loop.
  base::Ticker done(clock, duration);
  // Handed to ReadNew and replaced by the count it returns, so each read carries on from the last.
  uint64_t total = 0;
  for (;;) {
    // The handlers only note what happened, because a return inside a lambda would not leave this
    // function. The switch below acts on it.
    enum { kNone, kRead, kDone, kFailed } what = kNone;
    bool served = base::Select(st,
                               base::On(ring.Failure(),
                                        [&](base::Error e) {
                                          failure = std::move(e);
                                          what = kFailed;
                                        }),
                               base::On(done.C, [&](base::TimePoint) { what = kDone; }),
                               base::On(tick.C, [&](base::TimePoint) { what = kRead; }));
    if (!served) return base::Fail(base::kCanceled);
    switch (what) {
      case kFailed:
        ring.Release();
        return base::Wrapped("sensor", failure);
      case kDone:
        return finish();
      case kRead: {
        base::Result<shm::NewSamples> got = ring.Ring().ReadNew(total, shm::RawScale);
        if (!got) {
          ring.Release();
          return base::Wrapped("reading shared memory", got.error());
        }
        total = got->Total;
        for (const shm::Sample& s : got->Samples) mags.Add(s);
        // Reported after each successful read, even one that brought no samples. The count leaves
        // out the priming sample.
        if (deps.Progress) {
          deps.Progress(clock.Now() - start, static_cast<int64_t>(mags.values().size()));
        }
        break;
      }
      case kNone:
        break;
    }
  }
}

SystemCalibrator::SystemCalibrator(CalibrateDeps deps) : deps_(std::move(deps)) {}

base::Result<CalibrationResult> SystemCalibrator::Calibrate(std::stop_token st,
                                                            base::Duration duration) const {
  return calibrate(st, duration, deps_);
}

base::Status RunCalibrate(std::stop_token st, int64_t duration_s, bool apply, std::ostream& out,
                          CalibrateDeps deps) {
  // A missing IsRoot counts as not being root. The check comes first, before shared memory is
  // touched.
  const bool root = deps.IsRoot && deps.IsRoot();
  if (!root) return base::Fail("calibrate requires root; run with: sudo korvalen calibrate");
  if (deps.Cleanup) {
    deps.Cleanup();
  } else {
    CleanupSHM();
  }
  out << fmt::format("Calibrating for {}s, keep your laptop still on a flat surface...\n",
                     duration_s)
      << std::flush;

  // Zero selects 10 seconds. A negative value passes through unchanged and makes calibrate finish
  // at once without samples.
  const int64_t seconds = duration_s == 0 ? 10 : std::min(duration_s, kMaxDurationSeconds);
  const base::Duration duration = std::chrono::seconds(seconds);

  std::ostream* barOut = deps.ProgressOut;
  // Without an explicit stream the bar is drawn only if stderr is a terminal, which keeps it out
  // of redirected logs.
  if (barOut == nullptr && ::isatty(STDERR_FILENO) == 1) barOut = &std::cerr;
  std::optional<progressBar> bar;
  if (barOut != nullptr) {
    bar.emplace(*barOut, duration);
    // The caller's callback is moved out before deps.Progress is replaced, and the wrapper calls
    // it after drawing.
    auto inner = std::move(deps.Progress);
    deps.Progress = [&bar, inner = std::move(inner)](base::Duration elapsed, int64_t samples) {
      bar->Update(elapsed);
      if (inner) inner(elapsed, samples);
    };
  }

  base::Result<CalibrationResult> got = SystemCalibrator(deps).Calibrate(st, duration);
  // Cleared before the error check, so that an error message also starts on a clean line.
  if (bar) bar->Clear();
  if (!got) return base::Wrapped("calibration", got.error());
  const CalibrationResult& res = *got;

  out << "\n"
      << fmt::format("  Samples collected:   {}\n", res.Samples)
      << fmt::format("  Mean amplitude:      {:.4f}g\n", res.Mean)
      << fmt::format("  Max amplitude:       {:.4f}g\n", res.Max)
      << fmt::format("  Std deviation:       {:.4f}g\n", res.StdDev)
      << fmt::format("  Suggested threshold: {:.4f}g\n", res.Suggested) << "\n"
      << std::flush;
  // Zeros from an empty run read like a perfectly still machine.
  if (res.Samples == 0) {
    out << "No accelerometer data arrived, so these figures are not a measurement.\n" << std::flush;
  }

  if (!apply) {
    out << "Run with --apply to save this threshold to your config.\n" << std::flush;
    return {};
  }
  // A threshold of 0 from an empty run would be raised to the lower bound on the next
  // load and silently make motion detection as sensitive as it gets.
  if (res.Samples == 0) return base::Fail("no samples collected, threshold not written");
  // Loads the present config and changes one field, so the other loaded settings are passed back
  // to Save.
  base::Result<config::Config> cfg = config::Load();
  if (!cfg) return base::Wrapped("loading config", cfg.error());
  cfg->Sensitivity = res.Suggested;
  if (auto s = config::Save(*cfg); !s) return base::Wrapped("saving config", s.error());
  // The threshold is already saved here; a failing Path only leaves the location out of the
  // message.
  base::Result<std::string> path = config::Path();
  out << fmt::format("Threshold {:.4f} written to {}\n", res.Suggested,
                     path ? *path : std::string())
      << std::flush;
  return {};
}

}  // namespace core
