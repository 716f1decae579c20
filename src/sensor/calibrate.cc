/*
 * Measures sensor noise at rest and turns it into a proposed threshold. A ring is created and a
 * reader started on it, then one loop on the calling thread waits for a sensor failure, the end of
 * the duration or the next read tick. Each read passes its new samples through a high-pass filter
 * that keeps state between reads, and the collected magnitudes are summarised once at the end. The
 * ring is owned by a local pointer, so each return also stops the reader thread.
 */
#include "sensor/calibrate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "accel/detector/detector.h"
#include "base/queue.h"
#include "base/signals.h"
#include "platform/shm/ring_buffer.h"
#include "sensor/sensor_ring.h"

namespace sensor {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSettle = 200ms;
constexpr base::Duration kReadInterval = 10ms;
// round(x * 10000) / 10000 with halves away from zero, as std::round does.
double round4(double x) { return std::round(x * 10000) / 10000; }

// The high-passed magnitude of each sample, through the analyser's own filter so that
// the numbers mean what Sensitivity means. The analyser's detectors run along and are
// ignored.
class Magnitudes {
 public:
  void Add(const shm::Sample& s) {
    // Time comes from the sample count, not from a clock, so samples that arrive together in one
    // read still get evenly spaced times: sample k is at k / FS.
    const double t = static_cast<double>(seen_) / static_cast<double>(filter_.FS());
    const double v = filter_.Process(s.X, s.Y, s.Z, t);
    if (seen_++ > 0) values_.push_back(v);  // the first sample only primes the filter
  }
  const std::vector<double>& values() const { return values_; }

 private:
  detector::Detector filter_ = detector::New();
  int64_t seen_ = 0;
  std::vector<double> values_;
};

}  // namespace

// For 0.01 and 0.03 the mean is 0.02, the squared deviations sum to 0.0002, and StdDev is
// sqrt(0.0002 / 2) = 0.01; Max is 0.03 and Suggested 0.06. Empty input returns early, which also
// avoids dividing by zero.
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
  // Doubling comes before rounding: a max of 0.00123 gives 0.0025 here, while doubling the rounded
  // 0.0012 would give 0.0024.
  r.Suggested = round4(2 * max);
  return r;
}

base::Result<CalibrationResult> calibrate(std::stop_token st, base::Duration duration,
                                          const CalibrateDeps& deps) {
  // Options holds only a view of the name, so this string has to stay alive through Create.
  const std::string name = deps.RingName.empty() ? std::string(shm::SegmentName) : deps.RingName;
  base::Clock& clock = *deps.Clock;

  base::Result<std::unique_ptr<SensorRing>> created = SensorRing::Create({.Name = name});
  if (!created) return base::Wrapped("creating shared memory", created.error());
  SensorRing& ring = **created;
  std::unique_ptr<sensor::Reader> reader = deps.Host->NewAccelerometerReader();
  if (auto started = ring.Start(st, std::move(reader), clock, kSettle); !started) {
    return std::unexpected(started.error());
  }
  base::Error failure;

  Magnitudes mags;
  // The floor applies only to a real measurement: a max of 0.0002 suggests 0.0004 and is raised to
  // 0.001, while an empty result keeps its 0.
  auto finish = [&mags] {
    CalibrationResult res = computeCalibration(mags.values());
    if (res.Samples > 0) res.Suggested = std::max(res.Suggested, kMinSuggested);
    return res;
  };
  if (duration <= base::Duration::zero()) return finish();

  const base::TimePoint start = clock.Now();
  base::Ticker tick(clock, kReadInterval);
  base::Ticker done(clock, duration);
  uint64_t total = 0;
  for (;;) {
    // The handlers only record which event came, because a return inside a lambda would not leave
    // calibrate; the switch below acts on it.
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
        // An explicit Release is needed to remove the name, since the ring was created without
        // UnlinkOnDestroy and its destructor would only close it.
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
        // Carried into the next ReadNew so that it continues after the samples already taken.
        total = got->Total;
        for (const shm::Sample& s : got->Samples) mags.Add(s);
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

}  // namespace sensor
