#include "sensor/accelerometer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/signals.h"
#include "fakes/fake_accel_reader.h"
#include "platform/host_texts.h"
#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace sensor {

using core::AccelConfig;
using core::Event;
using core::MotionSource;
using core::RawReading;
using core::ResetRequest;
namespace {

using namespace std::chrono_literals;
using fakes::Batch;
using fakes::Counts;
using fakes::Eventually;

std::string uniqueRingName() {
  static std::atomic<int> n{0};
  return "korvalen_accel_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

Batch still(int n) { return Batch(static_cast<size_t>(n), shm::Sample{0, 0, 1}); }
Batch operator+(Batch a, const Batch& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A 0.1 g step on x, held; after still input the analyser reports it with amplitude
// 0.95 times the step as the ring stores it.
const shm::Sample kStep{0.1, 0, 1};
const double kStepAmplitude = 0.95 * (Counts(0.1) / shm::RawScale);

// One source running on its own thread against a fake clock, as root (with a fake
// reader writing the ring) or not (attached to a ring this harness writes).
class Source {
 public:
  Source() {
    host_.SetRoot(false);
    host_.ReaderAnswer = [] { return nullptr; };
  }
  ~Source() {
    Stop();
    ring_ = {};
    (void)::shm_unlink(("/" + name_).c_str());
  }

  // Requests stop and returns what the source returned.
  base::Status Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // Not root: creates the ring the source attaches to.
  void StartAttached(AccelConfig cfg, base::Queue<ResetRequest>* resets = nullptr) {
    auto ring = shm::CreateRing(name_);
    ASSERT_TRUE(ring) << ring.error().text();
    ring_ = std::move(*ring);
    host_.SetRoot(false);
    start(std::move(cfg), resets);
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    clock_.Advance(200ms);
    awaitPolling();
  }

  // Root: the source creates the ring and runs a fake reader.
  void StartAsRoot(AccelConfig cfg, bool settle = true) {
    host_.SetRoot(true);
    host_.ReaderAnswer = fakes::FakeAccelReader::Factory(ctl_);
    start(std::move(cfg), nullptr);
    if (!settle) return;
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= 1; }));
    clock_.Advance(200ms);
    awaitPolling();
  }

  // Writes a batch into the ring, lets one poll interval pass and waits until the poll
  // is over: its reading comes before its events, so the source is waited for until it
  // waits again. The fake reader of a root source signals its batch, which the source
  // reads at once: the interval passes before the batch is written, so that the batch is
  // read at the time a poll would read it.
  void Poll(const Batch& b, base::Duration interval) {
    // A step of the clock just before may have woken the source: the interval counts
    // from its next wait.
    awaitPolling();
    size_t before = readings().size();
    if (ring_.is_open()) {
      for (const shm::Sample& s : b) ring_.WriteSample(Counts(s.X), Counts(s.Y), Counts(s.Z));
      clock_.Advance(interval);
    } else {
      clock_.Advance(interval);
      ASSERT_TRUE(fakes::WriteThrough(*ctl_, b));
    }
    ASSERT_TRUE(Eventually([&] { return readings().size() > before; }));
    awaitPolling();
  }

  base::Status Wait() {
    EXPECT_TRUE(Eventually([&] { return done_.load(); }));
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  std::vector<Event> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<RawReading> readings() {
    std::lock_guard l(mu_);
    return readings_;
  }

  std::string name_ = uniqueRingName();  // of the ring
  base::FakeClock clock_;
  const base::TimePoint t0_ = clock_.Now();
  testutil::FakeHost host_;  // not root and without a reader until a test says otherwise
  AccelDeps deps_{name_, &clock_, &host_};
  std::shared_ptr<fakes::ReaderCtl> ctl_ = std::make_shared<fakes::ReaderCtl>();
  shm::RingBuffer ring_;
  std::atomic<bool> done_{false};

 private:
  void start(AccelConfig cfg, base::Queue<ResetRequest>* resets) {
    thread_ = std::thread([this, cfg = std::move(cfg), resets] {
      result_ = SystemMotionSource(deps_).Start(
          stop_.get_token(), cfg,
          [this](const Event& e) {
            std::lock_guard l(mu_);
            events_.push_back(e);
          },
          [this](const RawReading& r) {
            std::lock_guard l(mu_);
            readings_.push_back(r);
          },
          resets);
      done_ = true;
    });
  }
  // The source waits for its next deadline (every wait of its loop has one) or batch.
  void awaitPolling() {
    ASSERT_TRUE(Eventually([&] { return clock_.Waiters() >= 1 || done_; }));
  }

  std::stop_source stop_;
  std::thread thread_;
  base::Status result_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<RawReading> readings_;
};

// The lines logged "motion analyser replaced" with `attr`.
int countLines(testutil::LogCapture& logs, std::string_view attr) {
  std::vector<std::string> lines = logs.Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("motion analyser replaced") != std::string::npos &&
           l.find(attr) != std::string::npos;
  }));
}

AccelConfig withPoll(base::Duration poll, double sensitivity = 0.05) {
  AccelConfig c;
  c.Sensitivity = sensitivity;
  c.PollInterval = poll;
  return c.withDefaults();
}

TEST(MotionSource, AttachingWithoutASensorFailsAtOnceWithTheOpenError) {
  Source src;
  src.host_.SetRoot(false);
  base::Status st = SystemMotionSource(src.deps_).Start({}, {}, [](const Event&) {}, {}, nullptr);
  ASSERT_FALSE(st);
  auto open = shm::OpenRing(src.name_);
  ASSERT_FALSE(open);
  EXPECT_EQ(st.error().text(),
            "no sensor running, shared memory unavailable: " + open.error().text());
}

// Another user's ring could feed the daemon false motion: refused with the reason.
TEST(MotionSource, AttachingRefusesAnotherUsersRing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a ring for another user";
  Source src;
  auto ring = shm::CreateRing(src.name_, shm::Owner{65534, 65534});
  ASSERT_TRUE(ring) << ring.error().text();
  src.host_.SetRoot(false);
  base::Status st = SystemMotionSource(src.deps_).Start({}, {}, [](const Event&) {}, {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no sensor running, shared memory unavailable: shm segment " +
                                   src.name_ +
                                   " is owned by uid 65534, neither root nor this user");
}

// A ring cut short under the attached source ends it with a read error, not SIGBUS.
TEST(MotionSource, RingCutShortIsAReadError) {
  SKIP_ON_MACOS("XNU sizes a segment once and never shrinks it");
  Source src;
  src.StartAttached(withPoll(10ms));
  src.Poll(still(3), 10ms);
  int fd = ::shm_open(("/" + src.name_).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8), 0);
  ::close(fd);
  src.clock_.Advance(10ms);
  base::Status st = src.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "reading shared memory: shm segment " + src.name_ + " shrank below 96016 bytes");
}

TEST(MotionSource, RootFailsWhenTheRingCannotBeCreated) {
  Source src;
  src.deps_.RingName = std::string(300, 'x');  // too long for Linux's and a Mac's shm names
  src.host_.SetRoot(true);
  base::Status st = SystemMotionSource(src.deps_).Start({}, {}, [](const Event&) {}, {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("shared memory unavailable: shm_open "))
      << st.error().text();
}

TEST(MotionSource, IntervalsThatAreNotPositiveAreRefused) {
  Source src;
  for (auto [poll, reset] : {std::pair{-1ms, 3000ms}, std::pair{10ms, -5ms}}) {
    AccelConfig cfg;
    cfg.PollInterval = poll;
    cfg.ResetInterval = reset;
    base::Status st =
        SystemMotionSource(src.deps_).Start({}, cfg, [](const Event&) {}, {}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "accelerometer: poll and reset intervals must be positive");
  }
}

// The defaults (zeros) run: 10 ms polls, the newest 200 of a larger backlog analysed.
// The samples' x values count up, so the reading's mean says which ones were kept.
TEST(MotionSource, ALargeBatchKeepsOnlyTheNewestMaxBatchSamples) {
  Source src;
  src.StartAsRoot(AccelConfig{.Sensitivity = 0.05});
  Batch b;
  for (int j = 0; j < 500; ++j) b.push_back({j / 1000.0, 0, 1});
  src.Poll(b, 10ms);
  std::vector<RawReading> r = src.readings();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0].X, 0.3995, 1e-4);  // mean of 0.300 .. 0.499
  EXPECT_NEAR(r[0].Z, 1.0, 1e-4);
}

TEST(BatchSampleTime, LaysTheBatchOutBackwardsFromNowAtTheSampleRate) {
  const double now = 1'700'000'000.25;
  EXPECT_DOUBLE_EQ(batchSampleTime(now, 200, 199, 100), now);
  EXPECT_DOUBLE_EQ(batchSampleTime(now, 200, 0, 100), now - 1.99);
  EXPECT_DOUBLE_EQ(batchSampleTime(now, 200, 100, 100), now - 0.99);
  EXPECT_DOUBLE_EQ(batchSampleTime(now, 1, 0, 100), now);
}

TEST(MotionSource, ReadingIsTheMeanOfEachBatchAndItsMagnitude) {
  Source src;
  src.StartAttached(withPoll(10ms));
  src.Poll(Batch(4, {0.6, 0, 0.8}), 10ms);
  src.Poll(Batch{{1, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {-1, 0, 0}}, 10ms);
  std::vector<RawReading> r = src.readings();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0].X, 0.6, 1e-4);
  EXPECT_EQ(r[0].Y, 0);
  EXPECT_NEAR(r[0].Z, 0.8, 1e-4);
  EXPECT_NEAR(r[0].Amplitude, 1.0, 1e-4);
  EXPECT_EQ(r[1].X, 0);
  EXPECT_EQ(r[1].Amplitude, 0);
}

// Only amplitudes below the threshold are skipped, and a SensitivityFn wins over
// Sensitivity.
TEST(MotionSource, EventsBelowTheThresholdAreSkipped) {
  struct Case {
    double sensitivity;
    std::optional<double> fn;
    bool forwarded;
  };
  const double above = std::nextafter(kStepAmplitude, 1.0);
  for (Case c : {Case{kStepAmplitude, {}, true}, Case{above, {}, false},
                 Case{1.0, kStepAmplitude, true}, Case{0, above, false}}) {
    SCOPED_TRACE(testing::Message() << c.sensitivity << " fn " << c.fn.value_or(-1));
    Source src;
    AccelConfig cfg = withPoll(100ms, c.sensitivity);
    if (c.fn) cfg.SensitivityFn = [v = *c.fn] { return v; };
    src.StartAttached(cfg);
    src.Poll(still(20) + Batch{kStep}, 100ms);
    std::vector<Event> ev = src.events();
    ASSERT_EQ(ev.size(), c.forwarded ? 1u : 0u);
    if (!c.forwarded) continue;
    EXPECT_EQ(ev[0].Type, "motion");
    EXPECT_DOUBLE_EQ(ev[0].Amplitude, kStepAmplitude);
    EXPECT_EQ(ev[0].Severity, "low");  // STA/LTA and CUSUM on a 0.095 g step: VIBRATION
    EXPECT_EQ(testutil::SinceEpoch(ev[0].Timestamp), testutil::SinceEpoch(src.t0_ + 300ms));
    EXPECT_FALSE(ev[0].Details.has_value());
  }
}

// The threshold is asked per event, so a change applies from the next event on; events
// already looked at are never looked at again.
TEST(MotionSource, LiveThresholdAppliesFromTheNextEvent) {
  Source src;
  std::atomic<double> live{1.0};
  std::atomic<int> asked{0};
  AccelConfig cfg = withPoll(100ms, 0.0);
  cfg.SensitivityFn = [&] {
    ++asked;
    return live.load();
  };
  src.StartAttached(cfg);
  src.Poll(still(20) + Batch{kStep}, 100ms);
  EXPECT_TRUE(src.events().empty());
  EXPECT_EQ(asked, 1);

  live = 0.05;
  src.Poll(Batch{{0, 0, 1}, kStep}, 100ms);  // back to rest, then the step again
  std::vector<Event> ev = src.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_GT(ev[0].Amplitude, 0.05);
  EXPECT_EQ(testutil::SinceEpoch(ev[0].Timestamp), testutil::SinceEpoch(src.t0_ + 400ms));
}

// After a step the analyser's filter still carries it, so the same sample again is seen
// as motion; a fresh analyser only primes its filter with it. A step after that must be
// forwarded: the handled count starts over with the new analyser.
TEST(MotionSource, ResetRequestReplacesTheAnalyser) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    testutil::LogCapture logs(/*verbose=*/true);
    base::Queue<ResetRequest> resets(1);
    Source src;
    src.StartAttached(withPoll(100ms), &resets);
    src.Poll(still(20) + Batch{kStep}, 100ms);
    ASSERT_EQ(src.events().size(), 1u);
    if (reset) {
      ASSERT_TRUE(resets.TrySend({}));
      ASSERT_TRUE(
          Eventually([&] { return logs.Has({"motion analyser replaced", "reason=request"}); }));
    }
    src.Poll(Batch{kStep}, 100ms);
    EXPECT_EQ(src.events().size(), reset ? 1u : 2u);
    if (!reset) continue;
    src.Poll(Batch{{0.2, 0, 1}}, 100ms);
    EXPECT_EQ(src.events().size(), 2u);
    // A reset right after an event: the new analyser's first event, in the very batch
    // that primes it, is new too.
    ASSERT_TRUE(resets.TrySend({}));
    ASSERT_TRUE(Eventually([&] { return countLines(logs, "reason=request") == 2; }));
    src.Poll(Batch{{0.3, 0, 1}, {0.4, 0, 1}}, 100ms);
    EXPECT_EQ(src.events().size(), 3u);
  }
}

TEST(MotionSource, ResetTickerReplacesTheAnalyser) {
  testutil::LogCapture logs(/*verbose=*/true);
  Source src;
  AccelConfig cfg = withPoll(100ms);
  cfg.ResetInterval = 250ms;
  src.StartAttached(cfg);
  src.Poll(still(20) + Batch{kStep}, 100ms);  // t = 100 ms
  src.clock_.Advance(150ms);                  // the reset falls at 250 ms
  ASSERT_TRUE(
      Eventually([&] { return logs.Has({"motion analyser replaced", "reason=interval"}); }));
  src.Poll(Batch{kStep}, 50ms);  // t = 300 ms: only primes the fresh filter
  EXPECT_EQ(src.events().size(), 1u);
}

// A request restarts the interval: the next reset tick comes a full interval later.
TEST(MotionSource, ResetRequestRestartsTheResetInterval) {
  testutil::LogCapture logs(/*verbose=*/true);
  auto count = [&](std::string_view reason) {
    return countLines(logs, "reason=" + std::string(reason));
  };
  base::Queue<ResetRequest> resets(1);
  Source src;
  AccelConfig cfg = withPoll(1h);
  cfg.ResetInterval = 1s;
  src.StartAttached(cfg, &resets);
  src.clock_.Advance(600ms);
  ASSERT_TRUE(resets.TrySend({}));
  ASSERT_TRUE(Eventually([&] { return count("request") == 1; }));
  src.clock_.Advance(500ms);  // past where the first interval would have ended
  ASSERT_TRUE(resets.TrySend({}));
  ASSERT_TRUE(Eventually([&] { return count("request") == 2; }));
  EXPECT_EQ(count("interval"), 0);
  src.clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return count("interval") == 1; }));
}

TEST(MotionSource, NoDataWithinThreeSecondsIsAnErrorAndReleasesTheRing) {
  Source src;
  src.StartAsRoot(withPoll(10ms));
  src.clock_.Advance(3s);  // exactly 3 s is not more than 3 s
  EXPECT_FALSE(src.done_);
  src.clock_.Advance(10ms);
  base::Status st = src.Wait();
  ASSERT_FALSE(st);
  const std::string machine =
      platform::Host::Default().Kind() == platform::HostKind::kDarwin ? "this Mac" : "this machine";
  EXPECT_EQ(st.error().text(),
            "no accelerometer data received after 3s, " + machine + " likely has no motion sensor");
  EXPECT_TRUE(src.ctl_->detached);
  EXPECT_TRUE(src.ctl_->ringOpenAtDetach);  // cut off before the memory went away
  EXPECT_FALSE(shm::OpenRing(src.name_));   // unlinked
}

TEST(MotionSource, AfterTheFirstSampleAQuietRingIsNoError) {
  Source src;
  src.StartAttached(withPoll(10ms));
  src.Poll(still(1), 10ms);
  src.clock_.Advance(5s);
  src.Poll(still(1), 10ms);
  EXPECT_FALSE(src.done_);
}

// Stop ends the wait at once, for a sample or for the no-data limit: the clock does not
// move here.
TEST(MotionSource, StopReturnsTheCauseAndLeavesTheRing) {
  for (bool sampled : {false, true}) {
    SCOPED_TRACE(sampled);
    Source src;
    src.StartAsRoot(withPoll(10ms));
    if (sampled) src.Poll(still(3), 10ms);
    base::Status st = src.Stop();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::kCanceled));
    EXPECT_TRUE(src.ctl_->detached);
    EXPECT_TRUE(shm::OpenRing(src.name_)) << "the ring's name stays in the system";
  }
}

// As root the reader's batches say when to read: a batch is analysed as soon as it is
// in, with no poll timer armed, and the only deadline left is the analyser's reset.
TEST(MotionSource, RootReadsEachBatchWhenItsReaderSignalsIt) {
  Source src;
  AccelConfig cfg = withPoll(10ms);
  cfg.ResetInterval = 1h;
  src.StartAsRoot(cfg);
  size_t read = 0;
  for (int n : {1, 10, 3}) {
    ASSERT_TRUE(fakes::WriteThrough(*src.ctl_, still(n)));
    ++read;
    ASSERT_TRUE(Eventually([&] { return src.readings().size() == read; }));
  }
  ASSERT_TRUE(Eventually([&] { return src.clock_.Waiters() == 1; }));
  EXPECT_EQ(src.clock_.PendingTimers(), 1u);
  src.clock_.Advance(1s);  // a hundred poll intervals: nothing to read, nothing read
  EXPECT_EQ(src.readings().size(), 3u);
  EXPECT_FALSE(src.done_);
}

// Whether the ring is polled (written by another process) or its own reader signals
// each batch (as root), the analyser gets the same samples in the same order at the same
// times, so every reading and event is the same.
TEST(MotionSource, PolledAndSignalledSourcesGiveTheSameResults) {
  std::vector<Batch> batches = {still(30)};
  for (int burst = 0; burst < 3; ++burst) {
    Batch shake;
    for (int i = 0; i < 10; ++i) shake.push_back({0, 0, i % 2 ? 1.4 : 0.6});
    batches.push_back(shake);
    batches.push_back(still(1 + 7 * burst));
    batches.push_back(Batch{kStep, kStep, {0, 0.2, 1}});
    batches.push_back(still(12));
  }
  auto run = [&](bool root, std::vector<Event>& events, std::vector<RawReading>& readings) {
    Source src;
    if (root) {
      src.StartAsRoot(withPoll(10ms));
    } else {
      src.StartAttached(withPoll(10ms));
    }
    for (const Batch& b : batches) src.Poll(b, 10ms);
    events = src.events();
    readings = src.readings();
  };
  std::vector<Event> polled, signalled;
  std::vector<RawReading> polledReadings, signalledReadings;
  run(false, polled, polledReadings);
  run(true, signalled, signalledReadings);
  ASSERT_GE(polled.size(), 3u);
  ASSERT_EQ(signalled.size(), polled.size());
  for (size_t i = 0; i < polled.size(); ++i) {
    EXPECT_EQ(testutil::SinceEpoch(signalled[i].Timestamp),
              testutil::SinceEpoch(polled[i].Timestamp))
        << i;
    EXPECT_EQ(signalled[i].Amplitude, polled[i].Amplitude) << i;
    EXPECT_EQ(signalled[i].Severity, polled[i].Severity) << i;
  }
  ASSERT_EQ(signalledReadings.size(), polledReadings.size());
  for (size_t i = 0; i < polledReadings.size(); ++i) {
    EXPECT_EQ(signalledReadings[i].X, polledReadings[i].X) << i;
    EXPECT_EQ(signalledReadings[i].Y, polledReadings[i].Y) << i;
    EXPECT_EQ(signalledReadings[i].Z, polledReadings[i].Z) << i;
    EXPECT_EQ(signalledReadings[i].Amplitude, polledReadings[i].Amplitude) << i;
  }
}

TEST(MotionSource, ReaderFailureWhileSettlingOrLaterClosesAndUnlinksTheRing) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    Source src;
    src.ctl_->failAtStart = !later;
    src.StartAsRoot(withPoll(10ms), /*settle=*/later);
    if (later) {
      ASSERT_TRUE(src.ctl_->fail.TrySend(base::Error("device gone")));
    }
    base::Status st = src.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), later ? "sensor: device gone" : "sensor: no device");
    EXPECT_TRUE(src.ctl_->detached);
    EXPECT_FALSE(shm::OpenRing(src.name_));
  }
}

TEST(MapSeverity, MapsEachClassAndWarnsOnTheRest) {
  testutil::LogCapture logs;
  struct Case {
    std::string_view cls, want;
  };
  for (Case c :
       {Case{"CHOC_MOYEN", "high"}, Case{"MICRO_CHOC", "moderate"}, Case{"VIBRATION", "low"},
        Case{"VIB_LEGERE", "minimal"}, Case{"MICRO_VIB", "unknown"}, Case{"", "unknown"}}) {
    EXPECT_EQ(mapSeverity(c.cls), c.want) << c.cls;
  }
  EXPECT_TRUE(logs.Has({"WARN unknown severity from detector library severity=MICRO_VIB"}));
  EXPECT_TRUE(logs.Has({"WARN unknown severity from detector library severity=\"\""}));
  EXPECT_EQ(logs.Lines().size(), 2u);
}

}  // namespace
}  // namespace sensor
