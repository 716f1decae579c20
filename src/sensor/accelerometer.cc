#include "sensor/accelerometer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "accel/detector/detector.h"
#include "base/format.h"
#include "base/log.h"
#include "base/signals.h"
#include "platform/host_texts.h"
#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"
#include "sensor/sensor_ring.h"

namespace sensor {

using core::AccelConfig;
using core::Event;
using core::RawReading;
using core::ResetRequest;
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSettle = 200ms;
constexpr base::Duration kNoDataLimit = 3s;

// Seconds since the Unix epoch at nanosecond resolution.
double unixSeconds(base::TimePoint t) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
         1e9;
}

RawReading meanOf(const std::vector<shm::Sample>& s, size_t from) {
  RawReading r;
  const auto n = static_cast<double>(s.size() - from);
  for (size_t i = from; i < s.size(); ++i) {
    r.X += s[i].X;
    r.Y += s[i].Y;
    r.Z += s[i].Z;
  }
  r.X /= n;
  r.Y /= n;
  r.Z /= n;
  r.Amplitude = std::sqrt(r.X * r.X + r.Y * r.Y + r.Z * r.Z);
  return r;
}

// One run of the source, from an attached ring to the error that ends it.
class PollLoop {
 public:
  PollLoop(const AccelConfig& cfg, const std::function<void(const Event&)>& onEvent,
           const std::function<void(const RawReading&)>& onReading, base::Clock& clock,
           platform::Host& host, const shm::RingBuffer& ring, SensorRing* own)
      : cfg_(cfg),
        on_event_(onEvent),
        on_reading_(onReading),
        clock_(clock),
        host_(host),
        ring_(ring),
        own_(own) {}

  base::Status Run(std::stop_token st, base::Queue<ResetRequest>& resets) {
    analyser_.emplace(detector::New());
    start_ = clock_.Now();
    // As root the reader's batches are analysed on the reader's thread as they come, so
    // that this thread wakes only for resets, failures and stop. The handler is gone
    // before the run ends, and with it the last use of this loop by the reader.
    base::Queue<base::Error> analysisFailed(1);
    struct HandlerOff {
      SensorRing* own;
      ~HandlerOff() {
        if (own != nullptr) own->Batches().SetHandler({});
      }
    } handlerOff{own_};
    if (own_ != nullptr) {
      own_->Batches().SetHandler([this, &analysisFailed] {
        std::lock_guard lock(mu_);
        if (auto s = look(); !s) (void)analysisFailed.TrySend(s.error());
      });
    }
    // Deadlines are waited for in the Select itself rather than on tickers, whose every
    // tick would wake the timer thread as well as this one.
    base::TimePoint nextReset = start_ + resetPeriod();
    // When the ring is next looked at. A ring that another process writes is polled every
    // interval. The reader in this process has each batch it writes analysed; until its
    // first sample the ring is looked at once more on a deadline just past the no-data
    // limit, so that a ring that stays empty is noticed.
    base::TimePoint nextLook = start_ + lookPeriod();
    bool lookOnDeadline = true;  // until the batches alone say when
    bool resetDue = false, lookDue = false;

    base::Queue<base::Error> neverFails(1);
    sensor::BatchSignal neverSignalled(1);
    base::Queue<base::Error>& failure = own_ ? own_->Failure() : neverFails;
    sensor::BatchSignal& batches = own_ ? own_->Batches() : neverSignalled;
    for (;;) {
      base::Status looked;
      {
        std::lock_guard lock(mu_);
        // What came due while the loop was busy comes first, a reset before a look, so
        // that a reset that came due before a poll applies to that poll's batch. A
        // deadline the wall clock was set back from is pulled in to one period from now.
        const base::TimePoint now = clock_.Now();
        nextReset = std::min(nextReset, now + resetPeriod());
        nextLook = std::min(nextLook, now + lookPeriod());
        if (resetDue || now >= nextReset) {
          replaceAnalyser("interval");
          nextReset = following(nextReset, resetPeriod());
        }
        if (lookOnDeadline && (lookDue || now >= nextLook)) {
          looked = look();
          nextLook = following(nextLook, pollPeriod());
        }
        lookOnDeadline = !woken();
      }
      if (!looked) return end(std::move(looked));
      resetDue = lookDue = false;

      const base::TimePoint due = lookOnDeadline ? std::min(nextReset, nextLook) : nextReset;
      enum { kNone, kBatch, kResetRequest, kFailed } what = kNone;
      base::Status failed;
      // Failures and resets are offered before batches, for the same reason.
      base::Selected got =
          base::SelectUntil(st, clock_, due,
                            base::On(failure,
                                     [&](base::Error e) {
                                       failed = base::Wrapped("sensor", e);
                                       what = kFailed;
                                     }),
                            base::On(analysisFailed,
                                     [&](base::Error e) {
                                       failed = std::unexpected(std::move(e));
                                       what = kFailed;
                                     }),
                            base::On(resets, [&](ResetRequest) { what = kResetRequest; }),
                            base::On(batches, [&](sensor::BatchWritten) { what = kBatch; }));
      if (got == base::Selected::kStopped) return base::Fail(base::kCanceled);
      if (got == base::Selected::kDeadline) {
        resetDue = due == nextReset;
        lookDue = lookOnDeadline && due == nextLook;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        switch (what) {
          case kFailed:
            failed_ = true;
            break;
          case kResetRequest:
            nextReset = clock_.Now() + resetPeriod();
            replaceAnalyser("request");
            break;
          case kBatch:  // a signal the reader queued before the handler was set
            failed = look();
            break;
          case kNone:
            break;
        }
      }
      if (!failed) return end(std::move(failed));
    }
  }

 private:
  // Whether the reader's batch signals alone say when to look at the ring: once the
  // first sample has come from the reader in this process.
  bool woken() const { return own_ != nullptr && got_data_; }

  base::TimePoint following(base::TimePoint due, base::TimePoint::duration period) {
    return base::NextDeadline(due, period, clock_.Now());
  }

  // How far ahead the next look on a deadline lies: a poll interval, or, before the
  // first batch of this process's own reader, just past the no-data limit.
  base::TimePoint::duration lookPeriod() const {
    if (own_ == nullptr || got_data_) return pollPeriod();
    return std::chrono::duration_cast<base::TimePoint::duration>(kNoDataLimit) + pollPeriod();
  }

  // The intervals in the system clock's own unit, which is coarser than nanoseconds on
  // macOS.
  base::TimePoint::duration pollPeriod() const {
    return std::chrono::duration_cast<base::TimePoint::duration>(cfg_.PollInterval);
  }
  base::TimePoint::duration resetPeriod() const {
    return std::chrono::duration_cast<base::TimePoint::duration>(cfg_.ResetInterval);
  }

  // Logged once the replacement is complete.
  void replaceAnalyser(std::string_view why) {
    analyser_.emplace(detector::New());
    handled_ = 0;
    base::log::Debug("motion analyser replaced", {{"reason", why}});
  }

  // Ends the run on an error. As root the reader stops calling in first, then the ring
  // goes away with the run. Called without mu_, which a handler in progress waits for.
  base::Status end(base::Status s) {
    if (own_ != nullptr) {
      own_->Batches().SetHandler({});
      own_->Release();
    }
    return s;
  }

  // Reads and analyses what is new in the ring, with mu_ held; once that has failed,
  // nothing more (the failure ends the run).
  base::Status look() {
    if (failed_) return {};
    base::Status s = pollStep();
    if (!s) failed_ = true;
    return s;
  }

  base::Status pollStep() {
    base::Result<shm::NewSamples> read = ring_.ReadNew(total_, shm::RawScale);
    if (!read) return base::Wrapped("reading shared memory", read.error());
    shm::NewSamples& got = *read;
    total_ = got.Total;
    if (got.Samples.empty()) {
      if (!got_data_ && clock_.Now() - start_ > kNoDataLimit) {
        return base::Fail("no accelerometer data received after " +
                          base::FormatDuration(kNoDataLimit) + ", " +
                          platform::TextsFor(host_).this_machine + " likely has no motion sensor");
      }
      return {};
    }
    got_data_ = true;

    // The backlog beyond MaxBatch is skipped rather than worked off.
    const auto count = static_cast<int64_t>(got.Samples.size());
    const int64_t keep = std::clamp<int64_t>(cfg_.MaxBatch, 0, count);
    const size_t from = static_cast<size_t>(count - keep);
    if (keep == 0) return {};

    const base::TimePoint now = clock_.Now();
    const double t = unixSeconds(now);
    detector::Detector& a = *analyser_;
    for (int64_t j = 0; j < keep; ++j) {
      const shm::Sample& s = got.Samples[from + static_cast<size_t>(j)];
      a.Process(s.X, s.Y, s.Z, batchSampleTime(t, keep, j, a.FS()));
    }
    if (on_reading_) on_reading_(meanOf(got.Samples, from));

    const detector::EventList& events = a.Events();
    for (size_t i = events.FirstNew(handled_); i < events.size(); ++i) {
      const detector::Event& ev = events[i];
      if (ev.Amplitude < cfg_.threshold()) continue;
      on_event_(Event{now, "motion", ev.Amplitude, mapSeverity(ev.Severity), std::nullopt});
    }
    handled_ = events.Appended();
    return {};
  }

  const AccelConfig& cfg_;
  const std::function<void(const Event&)>& on_event_;
  const std::function<void(const RawReading&)>& on_reading_;
  base::Clock& clock_;
  platform::Host& host_;  // names the machine in the no-data error
  const shm::RingBuffer& ring_;
  SensorRing* own_;  // the ring this process writes, as root; else null

  uint64_t total_ = 0;
  std::optional<detector::Detector> analyser_;
  int64_t handled_ = 0;
  bool got_data_ = false;
  base::TimePoint start_{};

  // Guards the analysis, which the reader's thread runs for each batch as root, and
  // this loop for resets and looks on a deadline.
  std::mutex mu_;
  bool failed_ = false;
};

}  // namespace

SystemMotionSource::SystemMotionSource(AccelDeps deps) : deps_(std::move(deps)) {}

base::Status SystemMotionSource::Start(std::stop_token st, const AccelConfig& cfg,
                                       std::function<void(const Event&)> on_event,
                                       std::function<void(const RawReading&)> on_reading,
                                       base::Queue<ResetRequest>* resets) {
  return startAccelerometer(st, cfg.withDefaults(), on_event, on_reading, resets, deps_);
}

base::Status startAccelerometer(std::stop_token st, const AccelConfig& cfg,
                                const std::function<void(const Event&)>& on_event,
                                const std::function<void(const RawReading&)>& on_reading,
                                base::Queue<ResetRequest>* resets, const AccelDeps& deps) {
  // A ticker with no positive period would spin.
  if (cfg.PollInterval <= base::Duration::zero() || cfg.ResetInterval <= base::Duration::zero()) {
    return base::Fail("accelerometer: poll and reset intervals must be positive");
  }
  const std::string name = deps.RingName.empty() ? std::string(shm::SegmentName) : deps.RingName;
  base::Clock& clock = *deps.Clock;
  platform::Host& host = *deps.Host;
  const bool root = host.IsRoot();

  std::unique_ptr<SensorRing> own;  // as root
  shm::RingBuffer attached;         // otherwise
  if (root) {
    base::Result<std::unique_ptr<SensorRing>> created = SensorRing::Create({.Name = name});
    if (!created) return base::Wrapped("shared memory unavailable", created.error());
    own = std::move(*created);
    std::unique_ptr<sensor::Reader> reader = host.NewAccelerometerReader();
    if (auto started = own->Start(st, std::move(reader), clock, kSettle); !started) return started;
  } else {
    base::Result<shm::RingBuffer> opened = shm::OpenRing(name);
    if (!opened)
      return base::Wrapped("no sensor running, shared memory unavailable", opened.error());
    attached = std::move(*opened);
    base::log::Info("attached to external sensor via shared memory");
    // The external sensor may have just created the ring; the stop signal does not cut
    // this short, as it is brief.
    clock.Sleep(kSettle, std::stop_token{});
  }

  base::Queue<ResetRequest> noResets(1);
  PollLoop loop(cfg, on_event, on_reading, clock, host, own ? own->Ring() : attached, own.get());
  return loop.Run(st, resets ? *resets : noResets);
}

std::string mapSeverity(std::string_view cls) {
  if (cls == "CHOC_MOYEN") return "high";
  if (cls == "MICRO_CHOC") return "moderate";
  if (cls == "VIBRATION") return "low";
  if (cls == "VIB_LEGERE") return "minimal";
  base::log::Warn("unknown severity from detector library", {{"severity", cls}});
  return "unknown";
}

double batchSampleTime(double now, int64_t n, int64_t j, int64_t fs) {
  return now - static_cast<double>(n - 1 - j) / static_cast<double>(fs);
}

}  // namespace sensor
