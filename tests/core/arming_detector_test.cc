/*
 * Drives the motion detector from scripted sources, lock monitors and clocks, and checks what
 * comes out of its queues, its state getters and the log. A test builds a detector, emits motion
 * or readings through the fake source, flips the arming switches, moves the clock by hand and then
 * drains events, bursts and statuses. Time stands still until a test advances it, so burst
 * boundaries and retry waits can be checked to the millisecond. Sources and retry waits start on
 * other tasks, so a test must wait for the source to run, or for the sleep to be registered,
 * before it emits or advances.
 */
#include "core/arming_detector.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "fakes/detector_fakes.h"
#include "fakes/fake_accel_reader.h"
#include "sensor/accelerometer.h"
#include "support/fake_host.h"
#include "support/full_filesystem.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using fakes::Drain;
using fakes::FakeLockMonitor;
using fakes::FakeMotionSource;
using fakes::WaitFor;

// Counts matching lines, not matches: the comparison adds 0 or 1 per line, so a line holding the
// text twice still counts once.
size_t CountLines(testutil::LogCapture& logs, std::string_view part) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

// Holds one detector together with the fakes it runs on. Members are destroyed in reverse order of
// declaration, so whatever the detector uses must be declared above det.
class DetectorTest : public ::testing::Test {
 protected:
  ~DetectorTest() override {
    // The stop comes first because the default source blocks until it is told to stop.
    stop.request_stop();
    det.reset();
  }

  // Builds and starts a detector over `source` (a blocking one by default) and waits
  // until the source or, when that fails to start, the detector task has got going.
  void Make(DetectorConfig cfg, std::unique_ptr<FakeMotionSource> source = nullptr,
            std::optional<base::Error> lockFail = std::nullopt) {
    if (!source) source = std::make_unique<FakeMotionSource>();
    // The detector receives only a wrapper around the shared fake. The raw pointers src and lock
    // therefore stay valid after det.reset(), and tests read the final counts through them.
    srcKeep = std::move(source);
    src = srcKeep.get();
    lockKeep = std::make_shared<FakeLockMonitor>(lockFail);
    lock = lockKeep.get();
    det = NewDetector(cfg, std::make_unique<fakes::SharedMotionSource>(srcKeep),
                      std::make_unique<fakes::SharedLockMonitor>(lockKeep),
                      {.Clock = &clock, .CleanupSHM = [this] { ++cleanups; }});
    // A failed ASSERT leaves Make only, and the calling test carries on after it.
    ASSERT_TRUE(det->Start(stop.get_token()));
    // Without OnlyWhenLocked the lock monitor is not started at all, so waiting for it would time
    // out. The source is not awaited here: tests that emit motion call AwaitRunning first.
    if (cfg.OnlyWhenLocked) {
      ASSERT_TRUE(WaitFor([&] { return lock->Starts() == 1; }));
    }
  }
  void AwaitRunning() {
    ASSERT_TRUE(WaitFor([&] { return src->Running(); }));
  }

  Event Motion(double amplitude, std::string severity) {
    // The stamp is taken from the same clock that runs the burst timers, so event times and
    // expiries can be compared exactly.
    return Event{.Timestamp = clock.Now(),
                 .Type = "motion",
                 .Amplitude = amplitude,
                 .Severity = std::move(severity)};
  }

  base::FakeClock clock;
  testutil::LogCapture logs;
  std::stop_source stop;
  // Atomic because the cleanup hook may run on the detector's own task while the test reads the
  // count.
  std::atomic<int> cleanups{0};
  // Kept by the test as well, so that they can be asked after the detector is gone.
  std::shared_ptr<FakeMotionSource> srcKeep;
  std::shared_ptr<FakeLockMonitor> lockKeep;
  FakeMotionSource* src = nullptr;
  FakeLockMonitor* lock = nullptr;
  std::unique_ptr<Detector> det;  // last: destroyed before what it uses
};

// --- arming ---

struct ArmingCase {
  const char* name;
  bool onlyWhenLocked;
  std::vector<std::string> ops;
  // The statuses expected over the whole run of ops, in order. An op that leaves the armed state
  // alone adds no entry.
  std::vector<std::pair<bool, bool>> published;  // {Enabled, Armed}
  // The state after the last op. In every case armed equals enabled && (!only-when-locked ||
  // locked), with only-when-locked as the ops left it.
  bool enabled, locked, armed;
};

// Armed changes made by the switches and the lock publish a status, while those made by
// UpdateConfig do not. In "config change re-arms silently", owl_on disarms without a word,
// set_locked publishes {true, true}, set_unlocked publishes {true, false}, and owl_off arms again
// without a word: two statuses for four changes.
TEST_F(DetectorTest, SwitchesPublishOnlyChangesOfArmed) {
  const ArmingCase cases[] = {
      {"disarm publishes only when armed",
       false,
       {"disarm", "disarm", "arm", "arm"},
       {{false, false}, {true, true}},
       true,
       false,
       true},
      {"arm while unlocked waits for the lock",
       true,
       {"arm", "lock", "unlock"},
       {{true, true}, {true, false}},
       true,
       false,
       false},
      {"lock without only-when-locked changes locked only",
       false,
       {"set_locked"},
       {},
       true,
       true,
       true},
      {"lock state from the handler",
       true,
       {"set_locked", "set_unlocked"},
       {{true, true}, {true, false}},
       true,
       false,
       false},
      {"disarm while locked, arm again",
       true,
       {"lock", "disarm", "arm"},
       {{true, true}, {false, false}, {true, true}},
       true,
       true,
       true},
      {"locking while disarmed",
       true,
       {"disarm", "lock", "unlock", "lock"},
       {},
       false,
       true,
       false},
      {"config change re-arms silently",
       false,
       {"owl_on", "set_locked", "set_unlocked", "owl_off"},
       {{true, true}, {true, false}},
       true,
       false,
       true},
      {"config change while locked",
       true,
       {"lock", "owl_off", "unlock", "owl_on"},
       {{true, true}},
       true,
       false,
       false},
  };
  for (const ArmingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round has already requested a stop, and a stop_source cannot be rearmed. Its
    // token would stop the new detector at once.
    stop = std::stop_source();
    Make({.Sensitivity = 0.05, .CooldownMs = 1000, .OnlyWhenLocked = c.onlyWhenLocked});
    // A new detector is enabled and unlocked, so it starts armed unless it has to wait for the
    // lock.
    EXPECT_EQ(det->Armed(), !c.onlyWhenLocked);
    bool owl = c.onlyWhenLocked;
    for (const std::string& op : c.ops) {
      if (op == "arm") det->Arm();
      if (op == "disarm") det->Disarm();
      if (op == "lock") lock->Lock();
      if (op == "unlock") lock->Unlock();
      if (op == "set_locked") det->SetLocked(true);
      if (op == "set_unlocked") det->SetLocked(false);
      if (op == "owl_on" || op == "owl_off") {
        owl = op == "owl_on";
        // UpdateConfig takes a whole config, so the unchanged fields have to be given again.
        det->UpdateConfig({.Sensitivity = 0.05, .CooldownMs = 1000, .OnlyWhenLocked = owl});
      }
    }
    std::vector<std::pair<bool, bool>> got;
    for (const StatusChange& s : Drain(det->Statuses())) {
      got.emplace_back(s.Enabled, s.Armed);
      // The clock is not advanced in this test, so a status stamped at any point carries the
      // present fake time.
      EXPECT_EQ(testutil::SinceEpoch(s.Timestamp), testutil::SinceEpoch(clock.Now()));
    }
    EXPECT_EQ(got, c.published);
    EXPECT_EQ(det->Enabled(), c.enabled);
    EXPECT_EQ(det->Locked(), c.locked);
    EXPECT_EQ(det->Armed(), c.armed);
    // Each round ends its detector completely before Make replaces the fakes and the detector for
    // the next one.
    stop.request_stop();
    det.reset();
  }
}

TEST_F(DetectorTest, UpdateConfigLogsTheNewSettings) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  det->UpdateConfig({.Sensitivity = 0.07, .CooldownMs = 1500, .OnlyWhenLocked = true});
  EXPECT_TRUE(
      logs.Has({"INFO detector config updated sensitivity=0.07 cooldown_ms=1500 "
                "only_when_locked=true"}));
  // The screen is not locked, so turning on only-when-locked disarms at once, and no status is
  // published for it.
  EXPECT_FALSE(det->Armed());
  EXPECT_TRUE(Drain(det->Statuses()).empty());
}

TEST_F(DetectorTest, StatusQueueDropsWhenFull) {
  Make({.CooldownMs = 1000});
  // Ten rounds make 20 changes with nobody reading. The calls must neither block nor lose the
  // state itself, only the surplus statuses. The check holds while the queue's capacity is at most
  // 20.
  for (int i = 0; i < 10; ++i) {
    det->Disarm();
    det->Arm();
  }
  EXPECT_EQ(det->Statuses().size(), kDetectorStatusQueue);
  EXPECT_TRUE(det->Armed());
}

// --- wiring of the motion source ---

TEST_F(DetectorTest, HandsTheSourceItsSettingsAndCallbacks) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  AwaitRunning();
  // A copy, taken before the sensitivity is changed below.
  AccelConfig got = src->Config();
  EXPECT_EQ(got.Sensitivity, 0.05);
  ASSERT_TRUE(got.SensitivityFn);
  EXPECT_EQ(got.threshold(), 0.05);
  EXPECT_EQ(got.PollInterval, base::Duration::zero());
  EXPECT_EQ(got.MaxBatch, 0);
  EXPECT_EQ(got.ResetInterval, base::Duration::zero());
  ASSERT_NE(src->Resets(), nullptr);
  // With room for one, a pending reset works as a flag and not as a count.
  EXPECT_EQ(src->Resets()->capacity(), 1u);

  // The live sensitivity reaches the running source.
  det->UpdateConfig({.Sensitivity = 0.2, .CooldownMs = 1000});
  // got is the copy from before the update, so the new value can only have come through its
  // SensitivityFn.
  EXPECT_EQ(got.threshold(), 0.2);

  // Readings beyond the queue's room are dropped without a word.
  size_t lines = logs.Lines().size();
  // Amplitudes run from 1.0 to 70.0. Finding 1.0 at the head afterwards shows that the newest
  // readings are dropped and the oldest kept. The loop must send more readings than
  // kDetectorReadingQueue holds.
  for (int i = 0; i < 70; ++i) src->Read({.X = 0, .Y = 0, .Z = 1, .Amplitude = 1.0 + i});
  EXPECT_EQ(det->Readings().size(), kDetectorReadingQueue);
  EXPECT_EQ(det->Readings().TryReceive()->Amplitude, 1.0);
  EXPECT_EQ(logs.Lines().size(), lines);

  // The stop signal ends the source; its stop cause is no failure.
  stop.request_stop();
  ASSERT_TRUE(WaitFor([&] { return src->Returned() == 1; }));
  // The detector has to be gone before the counts are read, so that no late start or log line can
  // slip in after the check.
  det.reset();
  EXPECT_EQ(src->Starts(), 1);
  EXPECT_EQ(lock->Starts(), 0);  // not only-when-locked: no lock monitor at all
  EXPECT_EQ(CountLines(logs, "sensor stopped"), 0u);
  // No sleep means that supervision did not take the stop for a failure to be retried.
  EXPECT_TRUE(clock.Sleeps().empty());
}

// --- bursts ---

TEST_F(DetectorTest, WhileDisarmedMotionIsIgnoredAndAnOpenBurstIsLeftAlone) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  AwaitRunning();
  det->Disarm();
  for (int i = 0; i < 3; ++i) {
    src->Emit(Motion(0.5, "high"));
    clock.Advance(200ms);
  }
  // Five cooldowns pass, so a burst wrongly opened by the ignored events would have closed and
  // shown up by now.
  clock.Advance(5s);
  EXPECT_EQ(det->Events().size(), 0u);
  EXPECT_EQ(det->MotionBursts().size(), 0u);
  EXPECT_EQ(src->Resets()->size(), 0u);

  det->Arm();
  TimePoint t0 = clock.Now();
  src->Emit(Motion(0.1, "low"));
  det->Disarm();  // does not close the burst
  clock.Advance(200ms);
  src->Emit(Motion(0.9, "critical"));  // not counted
  EXPECT_EQ(det->MotionBursts().size(), 0u);
  // 200 + 799 is 999 ms after the armed event. Had the ignored event been counted, it would have
  // pushed the expiry to 1200 ms, and the burst would show two events and a peak of 0.9.
  clock.Advance(799ms);
  EXPECT_EQ(det->MotionBursts().size(), 0u);
  clock.Advance(1ms);  // one cooldown after the armed event
  auto bursts = Drain(det->MotionBursts());
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(testutil::SinceEpoch(bursts[0].Start), testutil::SinceEpoch(t0));
  EXPECT_EQ(bursts[0].EventCount, 1);
  EXPECT_EQ(bursts[0].PeakAmplitude, 0.1);
  EXPECT_EQ(Drain(det->Events()).size(), 1u);
}

TEST_F(DetectorTest, ABurstForwardsItsFirstEventAndReportsTheEarliestPeak) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  AwaitRunning();
  TimePoint t0 = clock.Now();
  // The peak of 0.30 occurs twice with different severities. Only a strictly larger amplitude
  // replaces the peak, so the first one stays, with "moderate". Taking equal values as well would
  // report "high".
  const std::pair<double, const char*> shakes[] = {
      {0.10, "low"}, {0.30, "moderate"}, {0.30, "high"}, {0.20, "moderate"}, {0.05, "minimal"}};
  for (size_t i = 0; i < std::size(shakes); ++i) {
    if (i > 0) clock.Advance(200ms);
    Event ev = Motion(shakes[i].first, shakes[i].second);
    // Only the first event carries details, which shows that the forwarded event is passed on with
    // them.
    if (i == 0) ev.Details = std::map<std::string, std::string>{{"axis", "z"}};
    src->Emit(ev);
  }

  auto forwarded = Drain(det->Events());
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(testutil::SinceEpoch(forwarded[0].Timestamp), testutil::SinceEpoch(t0));
  EXPECT_EQ(forwarded[0].Amplitude, 0.10);
  EXPECT_EQ(forwarded[0].Severity, "low");
  EXPECT_EQ(forwarded[0].Details, (std::map<std::string, std::string>{{"axis", "z"}}));

  // The last event came at 800 ms and restarted the silence timer, so the burst is still open at
  // 1799 ms and closes at 1800 ms. The silence counts towards its duration.
  clock.Advance(999ms);
  EXPECT_EQ(det->MotionBursts().size(), 0u);
  clock.Advance(1ms);
  auto bursts = Drain(det->MotionBursts());
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(testutil::SinceEpoch(bursts[0].Start), testutil::SinceEpoch(t0));
  EXPECT_EQ(testutil::SinceEpoch(bursts[0].End), testutil::SinceEpoch(t0 + 1800ms));
  EXPECT_EQ(bursts[0].PeakAmplitude, 0.30);
  EXPECT_EQ(bursts[0].PeakSeverity, "moderate");
  EXPECT_EQ(bursts[0].EventCount, 5);
  EXPECT_EQ(bursts[0].DurationMs, 1800);
  // Closing a burst asks the source for a reset.
  EXPECT_EQ(src->Resets()->size(), 1u);
  EXPECT_TRUE(
      logs.Has({"INFO motion burst closed duration_ms=1800 peak_amplitude=0.3 "
                "peak_severity=moderate event_count=5"}));
}

// Events arrive every 500 ms, so the silence timer, pushed back each time, cannot expire while the
// shaking lasts. A burst is closed instead by the first event at least one cooldown after its
// start, and that event opens the next burst. The events at 1000, 2000 and 3000 ms do so. The
// second split falls exactly 1000 ms after its start, so the limit is inclusive.
TEST_F(DetectorTest, ContinuousShakingSplitsBurstsAtTheCooldown) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  AwaitRunning();
  TimePoint t0 = clock.Now();
  for (int i = 0; i <= 6; ++i) {
    if (i > 0) clock.Advance(500ms);
    Event ev = Motion(0.1 + 0.01 * i, "low");
    // The first event was seen a little before it was delivered; its own time starts
    // the burst.
    if (i == 0) ev.Timestamp -= 400us;
    src->Emit(ev);
  }

  // The events that open a burst are the ones forwarded, so continuous shaking still yields one
  // event per cooldown.
  std::vector<TimePoint> forwarded;
  for (const Event& ev : Drain(det->Events())) forwarded.push_back(ev.Timestamp);
  EXPECT_EQ(testutil::SinceEpoch(forwarded),
            testutil::SinceEpoch(
                (std::vector<TimePoint>{t0 - 400us, t0 + 1000ms, t0 + 2000ms, t0 + 3000ms})));

  // No event follows the one at 3000 ms, so the last burst is closed by silence at 4000 ms with a
  // count of 1.
  clock.Advance(1000ms);
  auto bursts = Drain(det->MotionBursts());
  ASSERT_EQ(bursts.size(), 4u);
  const TimePoint starts[] = {t0 - 400us, t0 + 1000ms, t0 + 2000ms, t0 + 3000ms};
  const int64_t counts[] = {2, 2, 2, 1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testutil::SinceEpoch(bursts[i].Start), testutil::SinceEpoch(starts[i]));
    EXPECT_EQ(testutil::SinceEpoch(bursts[i].End), testutil::SinceEpoch(t0 + 1000ms * (i + 1)));
    EXPECT_EQ(bursts[i].EventCount, counts[i]);
    EXPECT_EQ(bursts[i].DurationMs, 1000);  // 1000.4 ms for the first, truncated
  }
  // The first burst holds the events for i = 0 and 1, so its peak is 0.1 + 0.01. That sum is
  // computed in floating point, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(bursts[0].PeakAmplitude, 0.11);
  // Reset requests coalesce into one pending signal.
  EXPECT_EQ(src->Resets()->size(), 1u);
}

TEST_F(DetectorTest, AFullEventQueueDropsTheEventButTheBurstRunsItsCourse) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  AwaitRunning();
  // Each TrySend must succeed, which leaves the queue exactly full before the real event arrives.
  for (size_t i = 0; i < kDetectorEventQueue; ++i) ASSERT_TRUE(det->Events().TrySend(Event{}));
  src->Emit(Motion(0.4, "high"));
  EXPECT_TRUE(logs.Has({"WARN event channel full, dropping event amplitude=0.4 severity=high"}));
  EXPECT_EQ(det->Events().size(), kDetectorEventQueue);

  // Counting does not depend on forwarding: the dropped event still opened a burst and gave it its
  // count and peak.
  clock.Advance(1000ms);
  auto bursts = Drain(det->MotionBursts());
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0].EventCount, 1);
  EXPECT_EQ(bursts[0].PeakAmplitude, 0.4);
}

TEST_F(DetectorTest, StopLeavesAnOpenBurstUnreported) {
  Make({.Sensitivity = 0.05, .CooldownMs = 1000});
  AwaitRunning();
  src->Emit(Motion(0.4, "high"));
  // An open burst has one timer pending, its silence expiry.
  ASSERT_EQ(clock.PendingTimers(), 1u);
  stop.request_stop();
  // The timer may be cancelled on another task, so its disappearance has to be awaited.
  ASSERT_TRUE(WaitFor([&] { return clock.PendingTimers() == 0; }));
  // A straggling event after the stop arms no timer again.
  src->Emit(Motion(0.5, "high"));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Well past the cooldown, a burst left half closed would have been reported by now.
  clock.Advance(5s);
  EXPECT_EQ(det->MotionBursts().size(), 0u);
}

// A Clock whose timers fire only when the test says so, with Stop reporting every timer
// as already taken for running, as an expiry that lost a race would be.
class ScriptedClock : public base::Clock {
 public:
  class ScriptedTimer : public base::Timer {
   public:
    bool Stop() override { return false; }
  };

  base::TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The delay is ignored and the callback is kept in arming order, so Fire(i) runs the callback of
  // the i-th AfterFunc call, counted from 0.
  std::unique_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    armed_.push_back(std::move(fn));
    return std::make_unique<ScriptedTimer>();
  }
  // Does not end by time: it returns false once the stop comes.
  bool Sleep(base::Duration, std::stop_token st) override {
    base::WaitForStop(st);
    return false;
  }

  // Moves the time without running any callback, so a test can put an event ahead of an expiry
  // that was already due.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    // The clock's own tick may differ from that of base::Duration, so the conversion is spelled
    // out.
    now_ += std::chrono::duration_cast<base::TimePoint::duration>(d);
  }
  void Fire(size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // Copied and not moved out, so that the same expiry can be fired again.
      fn = armed_.at(i);
    }
    // Called without the lock: the callback may call Now or AfterFunc, which take mu_ themselves,
    // and a std::mutex must not be locked twice by one thread.
    fn();
  }
  // Counts the timers armed so far. Fired and stopped ones stay in the count.
  size_t Armed() {
    std::lock_guard lock(mu_);
    return armed_.size();
  }

 private:
  std::mutex mu_;
  base::TimePoint now_{std::chrono::seconds(1'700'000'000)};
  std::vector<std::function<void()>> armed_;
};

TEST(DetectorRace, AStaleSilenceExpiryNeverClosesANewerBurst) {
  ScriptedClock clock;
  testutil::LogCapture logs;
  std::stop_source stop;
  auto source = std::make_unique<FakeMotionSource>();
  // Taken before the move. It stays valid because the detector owns the source until the end of
  // the test.
  FakeMotionSource* src = source.get();
  Detector det({.CooldownMs = 1000}, std::move(source), std::make_unique<FakeLockMonitor>(),
               {.Clock = &clock});
  ASSERT_TRUE(det.Start(stop.get_token()));
  ASSERT_TRUE(WaitFor([&] { return src->Running(); }));
  auto motion = [&] { return Event{.Timestamp = clock.Now(), .Type = "motion", .Amplitude = 1}; };

  src->Emit(motion());
  clock.Advance(200ms);
  src->Emit(motion());  // re-arms: the first expiry is stale
  ASSERT_EQ(clock.Armed(), 2u);
  clock.Fire(0);
  EXPECT_EQ(det.MotionBursts().size(), 0u);

  // The time is now 1500 ms after the first event, past the cooldown, so the next event closes the
  // first burst by itself, without any timer having run.
  clock.Advance(1300ms);
  src->Emit(motion());  // closes the first burst and opens a second
  ASSERT_EQ(clock.Armed(), 3u);
  ASSERT_EQ(det.MotionBursts().size(), 1u);
  clock.Fire(1);  // the first burst's last expiry
  clock.Fire(0);
  EXPECT_EQ(det.MotionBursts().size(), 1u);

  // The clock has not moved since the second burst opened, yet its expiry closes it. The detector
  // goes by which arming an expiry belongs to, not by the time that has passed.
  clock.Fire(2);
  EXPECT_EQ(det.MotionBursts().size(), 2u);
  clock.Fire(2);  // firing twice closes nothing more
  auto bursts = Drain(det.MotionBursts());
  ASSERT_EQ(bursts.size(), 2u);
  EXPECT_EQ(bursts[0].EventCount, 2);
  EXPECT_EQ(bursts[1].EventCount, 1);
  stop.request_stop();
}

// Motion, switches, timer expiries and readers on different tasks at once. A burst closed
// by a stale expiry would be shorter than a cooldown after its last event, which shows as
// a burst shorter than one cooldown in all.
TEST_F(DetectorTest, ConcurrentMotionSwitchesAndExpiries) {
  Make({.Sensitivity = 0.05, .CooldownMs = 100});
  AwaitRunning();
  std::atomic<bool> done{false};
  // Written by the reader alone until it is joined. After that it belongs to the test's own
  // thread, so no lock is needed.
  std::vector<MotionBurst> bursts;
  std::jthread advancer([&] {
    while (!done.load()) clock.Advance(30ms);
  });
  std::jthread switcher([&] {
    // The differing periods keep shifting the switches against each other. The lock changes do not
    // affect arming here, since only-when-locked is off.
    for (int i = 0; !done.load(); ++i) {
      if (i % 7 == 0) det->Disarm();
      if (i % 7 == 1) det->Arm();
      if (i % 11 == 0) det->SetLocked(i % 2 == 0);
      if (i % 13 == 0) det->UpdateConfig({.Sensitivity = 0.05, .CooldownMs = 100});
      (void)det->Armed();
      (void)src->Config().threshold();
    }
  });
  std::jthread reader([&] {
    while (!done.load()) {
      for (auto& b : Drain(det->MotionBursts())) bursts.push_back(b);
      Drain(det->Events());
      Drain(det->Statuses());
      src->Resets()->TryReceive();
    }
  });
  for (int i = 0; i < 3000; ++i) {
    src->Emit(Motion(0.1, "low"));
    if (i % 100 == 0) std::this_thread::yield();
  }
  // All three loops end on this flag, and they must be joined before bursts is touched below.
  done = true;
  advancer.join();
  switcher.join();
  reader.join();
  // On a busy machine the emitter can finish before the clock has moved a cooldown, with
  // no burst closed yet: one more motion, armed, and a silence close one for certain.
  det->Arm();
  src->Emit(Motion(0.1, "low"));
  // One full cooldown of silence, enough to close the burst that the last motion belongs to.
  clock.Advance(100ms);
  for (auto& b : Drain(det->MotionBursts())) bursts.push_back(b);
  EXPECT_FALSE(bursts.empty());
  for (const MotionBurst& b : bursts) {
    EXPECT_GE(b.EventCount, 1);
    // A burst ends either by a cooldown of silence after its last event or by an event at least a
    // cooldown after its start, so it cannot be shorter than 100 ms.
    EXPECT_GE(b.DurationMs, 100);
  }
}

// --- supervision ---

TEST_F(DetectorTest, SixFailuresGiveMotionUp) {
  // The source would fail 100 times, so it is the detector that ends the attempts.
  Make({.Sensitivity = 0.05, .CooldownMs = 1000}, std::make_unique<FakeMotionSource>(100));
  const std::vector<base::Duration> waits = {2s, 4s, 8s, 16s, 32s};
  for (size_t i = 0; i < waits.size(); ++i) {
    // The sleep must be registered before the clock moves. An advance made too early would not
    // count towards it, and the loop would hang until the wait gives up.
    ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == i + 1; }));
    EXPECT_EQ(src->Starts(), static_cast<int>(i) + 1);
    EXPECT_EQ(cleanups.load(), static_cast<int>(i) + 1);  // cleaned before each wait
    clock.Advance(waits[i]);
  }
  // The flag falls before the warning is written.
  ASSERT_TRUE(WaitFor([&] { return logs.Has({"accelerometer unavailable after retries"}); }));
  EXPECT_FALSE(det->MotionAvailable());
  EXPECT_EQ(clock.Sleeps(), waits);
  EXPECT_EQ(src->Starts(), 6);
  // The sixth failure is final and has no wait after it, so six starts make only five cleanups.
  EXPECT_EQ(cleanups.load(), 5);

  const char* retryIn[] = {"2s", "4s", "8s", "16s", "32s"};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(logs.Has({"WARN sensor stopped, will restart",
                          fmt::format("error=\"sensor read failed (start {})\"", attempt),
                          fmt::format("retry_in={}", retryIn[attempt - 1]),
                          fmt::format("attempt={}", attempt)}));
    EXPECT_TRUE(logs.Has({fmt::format("INFO restarting sensor attempt={}", attempt)}));
  }
  EXPECT_EQ(CountLines(logs, "restarting sensor"), 5u);
  EXPECT_EQ(CountLines(logs, "sensor stopped, will restart"), 5u);
  EXPECT_TRUE(
      logs.Has({"WARN accelerometer unavailable after retries, motion detection "
                "disabled, other triggers still active "
                "error=\"sensor read failed (start 6)\" retries=6"}));

  // No seventh start, however long the run goes on; arming still works.
  clock.Advance(1h);
  det->Disarm();
  EXPECT_EQ(Drain(det->Statuses()).size(), 1u);
  det.reset();
  EXPECT_EQ(src->Starts(), 6);
}

// What the root source returns when another user has filled /dev/shm.
base::Error RingCreateFailed(int errnum) {
  // The wrapping keeps the error number, which is what separates ENOSPC from EACCES here: the
  // words put around them are the same.
  return base::Error::Wrap("shared memory unavailable",
                           base::Error::FromErrno("posix_fallocate", "vib_detect_shm", errnum));
}

TEST_F(DetectorTest, AWantOfResourcesIsRetriedEvery30sUntilMotionComesBack) {
  // Seven failed starts, then one that runs: five quick retries, then two slow ones.
  Make({.Sensitivity = 0.05, .CooldownMs = 1000},
       std::make_unique<FakeMotionSource>(std::vector<base::Error>(7, RingCreateFailed(ENOSPC))));
  // Failures 1 to 5 are followed by the doubling waits and failures 6 and 7 by 30 s each. The
  // eighth start then runs.
  const std::vector<base::Duration> waits = {2s, 4s, 8s, 16s, 32s, 30s, 30s};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == i + 1; }));
    EXPECT_EQ(src->Starts(), static_cast<int>(i) + 1);
    EXPECT_EQ(cleanups.load(), static_cast<int>(i) + 1);
    // Motion counts as available through the five quick retries. The flag falls at the sixth
    // failure, i = 5, before the slow wait begins.
    EXPECT_EQ(det->MotionAvailable(), i < 5) << i;
    clock.Advance(waits[i]);
  }
  AwaitRunning();
  EXPECT_EQ(clock.Sleeps(), waits);
  EXPECT_EQ(src->Starts(), 8);
  // Started is not yet running: the first reading says the sensor is back.
  EXPECT_FALSE(det->MotionAvailable());
  src->Read(RawReading{.Z = 1, .Amplitude = 1});
  EXPECT_TRUE(det->MotionAvailable());
  // A second reading, to show that the return is logged once and not for each reading.
  src->Read(RawReading{.Z = 1, .Amplitude = 1});

  EXPECT_EQ(CountLines(logs, "sensor stopped, will restart"), 5u);
  EXPECT_EQ(CountLines(logs, "restarting sensor"), 5u);
  EXPECT_TRUE(
      logs.Has({"WARN accelerometer short of resources, motion detection paused, other "
                "triggers still active error=\"shared memory unavailable: "
                "posix_fallocate vib_detect_shm: No space left on device\" retry_in=30s"}))
      << logs.Text();
  // Two slow waits but one warning: only the start of the shortage is logged.
  EXPECT_EQ(CountLines(logs, "short of resources"), 1u);
  EXPECT_TRUE(logs.Has({"INFO accelerometer back, motion detection resumed"}));
  EXPECT_EQ(CountLines(logs, "accelerometer back"), 1u);
  EXPECT_EQ(CountLines(logs, "accelerometer unavailable"), 0u);

  // Motion counts again.
  src->Emit(Motion(0.3, "high"));
  EXPECT_EQ(Drain(det->Events()).size(), 1u);
}

// The sixth failure's own error decides, by its number and not its words; the slow
// retry keeps going for as long as the shortage lasts.
TEST(DetectorSupervision, TheSixthFailureIsRetriedOnlyForAWantOfResources) {
  struct Case {
    const char* name;
    base::Error sixth;
    // Whether the slow retry goes on after the sixth failure or motion is given up.
    bool retried;
  };
  const Case cases[] = {
      {"ENOSPC", RingCreateFailed(ENOSPC), true},
      {"ENOMEM", RingCreateFailed(ENOMEM), true},
      {"EMFILE", base::Error::FromErrno("open", "/sys/bus/iio/devices", EMFILE), true},
      {"ENFILE", base::Error::FromErrno("open", "/sys/bus/iio/devices", ENFILE), true},
      {"EACCES", RingCreateFailed(EACCES), false},
      {"no sensor running",
       base::Error::Wrap("no sensor running, shared memory unavailable",
                         base::Error::FromErrno("shm_open", "/vib_detect_shm", ENOENT)),
       false},
      {"the words alone", base::Error("write: No space left on device"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    testutil::LogCapture logs;
    std::stop_source stop;
    // Five failures that are no shortage, then the case's error for as long as it lasts.
    std::vector<base::Error> errors(5, base::Error("sensor: no device"));
    // Starts 6 to 9 fail with the case's error, so a retried case first runs at start 10.
    errors.insert(errors.end(), 4, c.sixth);
    auto source = std::make_shared<FakeMotionSource>(errors);
    auto det =
        NewDetector({.CooldownMs = 1000}, std::make_unique<fakes::SharedMotionSource>(source),
                    std::make_unique<FakeLockMonitor>(), {.Clock = &clock});
    ASSERT_TRUE(det->Start(stop.get_token()));
    const std::vector<base::Duration> quick = {2s, 4s, 8s, 16s, 32s};
    for (size_t i = 0; i < quick.size(); ++i) {
      ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == i + 1; }));
      clock.Advance(quick[i]);
    }
    ASSERT_TRUE(WaitFor([&] { return source->Starts() == 6; }));
    if (!c.retried) {
      ASSERT_TRUE(WaitFor([&] { return logs.Has({"accelerometer unavailable after retries"}); }));
      // An hour would hold 120 slow waits, so a retry still going would show up as a seventh
      // start.
      clock.Advance(1h);
      EXPECT_EQ(source->Starts(), 6);
      EXPECT_EQ(CountLines(logs, "short of resources"), 0u);
      EXPECT_FALSE(det->MotionAvailable());
      continue;
    }
    // Sleeps 6 to 9 follow failures 6 to 9. Checking each one shows that the wait stays at 30 s
    // and does not grow.
    for (size_t sleeps = 6; sleeps <= 9; ++sleeps) {
      ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == sleeps; }));
      EXPECT_EQ(clock.Sleeps().back(), 30s);
      EXPECT_FALSE(det->MotionAvailable());
      clock.Advance(30s);
    }
    ASSERT_TRUE(WaitFor([&] { return source->Running(); }));
    EXPECT_EQ(source->Starts(), 10);
    EXPECT_EQ(CountLines(logs, "short of resources"), 1u);
    EXPECT_EQ(CountLines(logs, "accelerometer unavailable"), 0u);
    stop.request_stop();
  }
}

// Any user can fill /dev/shm while the daemon starts. The real source, as root, cannot
// create its ring until the space is given back, which it is only after the sixth
// failure: motion must still come back, at the next slow retry.
TEST(DetectorSupervision, MotionStartsOnceAFullShmIsFreedPastTheSixthFailure) {
  SKIP_ON_MACOS("/dev/shm as a tmpfs");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and play another user";
  // The body runs in a child process with its own small /dev/shm, so filling it does not disturb
  // the host. 256 << 10 is 262144. The outcome of the checks comes back as the status.
  const int status = testutil::InPrivateTmpfs("/dev/shm", 256 << 10, [] {
    const std::string filler = "/dev/shm/filler";
    ASSERT_TRUE(testutil::FillAs(testutil::kNobody, testutil::kNobody, filler));
    base::FakeClock clock;
    testutil::LogCapture logs;
    testutil::FakeHost host;
    host.SetRoot(true);
    auto ctl = std::make_shared<fakes::ReaderCtl>();
    host.ReaderAnswer = fakes::FakeAccelReader::Factory(ctl);
    std::stop_source stop;
    auto det =
        NewDetector({.Sensitivity = 0.05, .CooldownMs = 1000},
                    std::make_unique<sensor::SystemMotionSource>(sensor::AccelDeps{
                        .RingName = "korvalen_detector_test", .Clock = &clock, .Host = &host}),
                    std::make_unique<FakeLockMonitor>(), {.Clock = &clock});
    ASSERT_TRUE(det->Start(stop.get_token()));

    const std::vector<base::Duration> waits = {2s, 4s, 8s, 16s, 32s, 30s};
    for (size_t i = 0; i < waits.size(); ++i) {
      ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == i + 1; }));
      // The sixth wait is the first slow one. The filler is removed while the detector sleeps, so
      // starts 1 to 6 find the space full and start 7 finds it free.
      if (i + 1 == waits.size()) {
        EXPECT_TRUE(logs.Has({"WARN accelerometer short of resources", "No space left on device"}))
            << logs.Text();
        EXPECT_FALSE(det->MotionAvailable());
        ASSERT_EQ(::unlink(filler.c_str()), 0);
      }
      clock.Advance(waits[i]);
    }
    // The seventh start creates the ring and lets its reader settle.
    ASSERT_TRUE(WaitFor([&] { return clock.PendingTimers() >= 1; }));
    clock.Advance(200ms);
    ASSERT_TRUE(fakes::WriteThrough(*ctl, fakes::Batch(20, shm::Sample{0, 0, 1})));
    // The samples reach the detector through the ring on another task, so the flag has to be
    // awaited.
    ASSERT_TRUE(WaitFor([&] { return det->MotionAvailable(); }));
    EXPECT_TRUE(logs.Has({"INFO accelerometer back, motion detection resumed"}));
    EXPECT_EQ(clock.Sleeps(), waits);
    EXPECT_EQ(CountLines(logs, "accelerometer unavailable"), 0u);
    stop.request_stop();
    det.reset();
  });
  // A system that forbids mount namespaces cannot run the test, which is no failure of the
  // detector.
  if (status == testutil::kNoMountNamespace) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0) << "a check failed in the child (above), or 128 + the signal that ended it";
}

TEST_F(DetectorTest, StopDuringARetryWaitEndsSupervision) {
  Make({.CooldownMs = 1000}, std::make_unique<FakeMotionSource>(100));
  ASSERT_TRUE(WaitFor([&] { return src->Starts() == 1; }));
  // Waits until the retry sleep has begun, so that the stop falls inside the wait and not before
  // it.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  stop.request_stop();
  det.reset();
  EXPECT_EQ(src->Starts(), 1);
  // The warning is written before the wait, so it is there although the restart it announces does
  // not come.
  EXPECT_EQ(CountLines(logs, "sensor stopped, will restart"), 1u);
  EXPECT_EQ(CountLines(logs, "restarting sensor"), 0u);
  EXPECT_EQ(CountLines(logs, "accelerometer unavailable"), 0u);
}

TEST_F(DetectorTest, ASourceThatReturnsWithoutErrorEndsSupervisionQuietly) {
  Make({.CooldownMs = 1000},
       std::make_unique<FakeMotionSource>(0, FakeMotionSource::Then::kReturnOk));
  ASSERT_TRUE(WaitFor([&] { return src->Starts() == 1; }));
  // No stop has been requested: the detector must come to its end with the source already gone.
  det.reset();
  EXPECT_EQ(src->Starts(), 1);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(CountLines(logs, "sensor"), 0u);
  EXPECT_EQ(CountLines(logs, "accelerometer"), 0u);
}

TEST_F(DetectorTest, ALockMonitorThatFailsToStartEndsTheDetectorWithAnError) {
  Make({.CooldownMs = 1000, .OnlyWhenLocked = true}, nullptr,
       base::Error("connecting to the session bus: no such file"));
  ASSERT_TRUE(WaitFor([&] { return det->Err().size() == 1; }));
  EXPECT_EQ(det->Err().TryReceive()->text(), "connecting to the session bus: no such file");
  det.reset();
  // The lock monitor starts before the source, so when it fails the source is not started at all.
  EXPECT_EQ(src->Starts(), 0);
}

}  // namespace
}  // namespace core
