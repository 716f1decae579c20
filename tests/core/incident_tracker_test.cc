#include "core/incident_tracker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;

Event Ev(std::string type, TimePoint ts) {
  Event e;
  e.Type = std::move(type);
  e.Timestamp = ts;
  return e;
}

// Collects what the tracker publishes.
struct Published {
  std::mutex mu;
  std::vector<Incident> opened, closed;

  IncidentFunc OnOpen() {
    return [this](Incident inc) {
      std::lock_guard lock(mu);
      opened.push_back(std::move(inc));
    };
  }
  IncidentFunc OnClose() {
    return [this](Incident inc) {
      std::lock_guard lock(mu);
      closed.push_back(std::move(inc));
    };
  }
};

class IncidentTrackerTest : public ::testing::Test {
 protected:
  void Build(IncidentConfig cfg) {
    tracker = newIncidentTracker(cfg, pub.OnOpen(), pub.OnClose(), clock);
  }
  // Advances the clock by d, then feeds an event of `type` stamped with the new time.
  void At(base::Duration d, std::string type) {
    clock.Advance(d);
    tracker->Observe(Ev(std::move(type), clock.Now()));
  }

  base::FakeClock clock;
  Published pub;
  std::unique_ptr<incidentTracker> tracker;
};

TEST(IncidentFunctions, SeverityTable) {
  struct Case {
    size_t n;
    base::Duration spread;
    const char* want;
  } cases[] = {
      {2, 0s, "high"},      {2, 2s, "high"},       {2, 2s + 1ns, "moderate"}, {2, 3s, "moderate"},
      {3, 2s, "critical"},  {3, 2s + 1ns, "high"}, {3, 4s, "high"},           {4, 0s, "critical"},
      {4, 10s, "critical"}, {7, 1h, "critical"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incidentSeverity(c.n, c.spread), c.want) << c.n << " triggers, " << c.spread;
  }
}

TEST(IncidentFunctions, DistinctTriggersAndSpread) {
  TimePoint t0(1000s);
  std::vector<Event> evs = {Ev("lid_open", t0 + 3s), Ev("", t0), Ev("motion", t0 + 1s),
                            Ev("lid_open", t0 + 2s), Ev("usb_connect", t0 - 1s)};
  EXPECT_EQ(distinctTriggers(evs), (std::vector<std::string>{"lid_open", "motion", "usb_connect"}));
  EXPECT_EQ(eventSpread(evs), 4s);  // unsorted: earliest t0-1s, latest t0+3s
  EXPECT_EQ(eventSpread({Ev("x", t0)}), 0s);
  EXPECT_EQ(eventSpread({}), 0s);
  EXPECT_TRUE(distinctTriggers({}).empty());
}

TEST(IncidentFunctions, ConfigTimeoutAndDuration) {
  EXPECT_EQ(incidentTimeout(IncidentConfig{true, 0, false}), 60s);
  EXPECT_EQ(incidentTimeout(IncidentConfig{true, -5, false}), 60s);
  EXPECT_EQ(incidentTimeout(IncidentConfig{true, 30000, false}), 30s);
  // An absurd setting must not wrap around into "fire at once".
  EXPECT_GT(incidentTimeout(IncidentConfig{true, INT64_MAX, false}), 24h * 365 * 50);

  Incident inc;
  inc.Start = TimePoint(100s);
  EXPECT_EQ(inc.DurationMs(), 0);  // still open
  inc.End = inc.Start + 1500ms + 999us;
  EXPECT_EQ(inc.DurationMs(), 1500);  // truncated
}

TEST_F(IncidentTrackerTest, TwoTriggersOpenAnIncidentRatedBySpread) {
  struct Case {
    base::Duration gap;
    const char* severity;
  } cases[] = {{3s, "moderate"}, {1s, "high"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    pub.opened.clear();
    Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
    At(0s, "motion");
    EXPECT_FALSE(tracker->Open());
    At(c.gap, "power_disconnect");

    auto open = tracker->Open();
    ASSERT_TRUE(open);
    TimePoint now = clock.Now();
    EXPECT_EQ(open->ID, "inc-" + std::to_string(now.time_since_epoch().count()));
    EXPECT_EQ(testutil::SinceEpoch(open->Start), testutil::SinceEpoch(now));
    EXPECT_EQ(testutil::SinceEpoch(open->End), testutil::SinceEpoch(TimePoint{}));
    EXPECT_EQ(open->Triggers, (std::vector<std::string>{"motion", "power_disconnect"}));
    ASSERT_EQ(open->Events.size(), 2u);
    EXPECT_EQ(open->Events[1].Type, "power_disconnect");
    EXPECT_EQ(open->WindowMs, 5000);
    EXPECT_EQ(open->Severity, c.severity);
    EXPECT_EQ(open->CloseReason, "");
    EXPECT_EQ(open->DurationMs(), 0);

    ASSERT_EQ(pub.opened.size(), 1u);
    EXPECT_EQ(pub.opened[0].ID, open->ID);
    EXPECT_EQ(pub.opened[0].Severity, c.severity);
  }
}

TEST_F(IncidentTrackerTest, SeverityGrowsWithNewTriggersOnly) {
  // Three triggers within 2 s: opens "high" on the second, becomes "critical".
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true});
  At(0s, "motion");
  At(500ms, "lid_open");
  At(500ms, "usb_connect");
  ASSERT_EQ(pub.opened.size(), 1u);
  EXPECT_EQ(pub.opened[0].Severity, "high");
  EXPECT_EQ(pub.opened[0].Events.size(), 2u);  // the published copy is a snapshot
  auto closed = tracker->Acknowledge("");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Severity, "critical");
  EXPECT_EQ(closed->Triggers, (std::vector<std::string>{"motion", "lid_open", "usb_connect"}));

  // The same three over 4 s end "high"; a fourth kind makes it "critical".
  At(10s, "motion");
  At(2s, "lid_open");
  EXPECT_EQ(tracker->Open()->Severity, "high");
  At(2s, "usb_connect");
  EXPECT_EQ(tracker->Open()->Severity, "high");
  At(30s, "power_disconnect");
  EXPECT_EQ(tracker->Open()->Severity, "critical");
  ASSERT_TRUE(tracker->Acknowledge(""));

  // A third kind 5 s after the first turns "moderate" into "high"; known kinds later
  // change neither the triggers nor the severity, though they widen the spread.
  At(10s, "motion");
  At(3s, "power_disconnect");
  EXPECT_EQ(tracker->Open()->Severity, "moderate");
  At(2s, "lid_open");
  EXPECT_EQ(tracker->Open()->Severity, "high");
  At(20s, "motion");
  At(0s, "");
  auto open = tracker->Open();
  EXPECT_EQ(open->Severity, "high");
  EXPECT_EQ(open->Triggers.size(), 3u);
  EXPECT_EQ(open->Events.size(), 5u);
}

TEST_F(IncidentTrackerTest, WindowPrunesEventsFiveSecondsOld) {
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
  At(0s, "motion");
  At(4s, "motion");  // one kind never opens anything
  EXPECT_FALSE(tracker->Open());

  // The first motion is pruned (older than 5 s) but the second is not.
  At(2s, "lid_open");
  ASSERT_TRUE(tracker->Open());
  EXPECT_EQ(tracker->Open()->Events.size(), 2u);
  EXPECT_EQ(testutil::SinceEpoch(tracker->Open()->Events[0].Timestamp),
            testutil::SinceEpoch(clock.Now() - 2s));

  // A fresh tracker: the second kind 6 s after the first opens nothing.
  pub.opened.clear();
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
  At(0s, "motion");
  At(6s, "power_disconnect");
  EXPECT_FALSE(tracker->Open());
  // Exactly five seconds old is out of the window too.
  At(5s, "motion");
  EXPECT_FALSE(tracker->Open());
  EXPECT_TRUE(pub.opened.empty());
}

TEST_F(IncidentTrackerTest, PruningUsesTheClockNotTheNewEventsStamp) {
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
  At(0s, "motion");
  // A late-stamped event still joins, and the window is measured from now.
  clock.Advance(1s);
  tracker->Observe(Ev("lid_open", clock.Now() - 30s));
  auto open = tracker->Open();
  ASSERT_TRUE(open);
  EXPECT_EQ(testutil::SinceEpoch(open->Start), testutil::SinceEpoch(clock.Now()));
  EXPECT_EQ(open->Severity, "moderate");  // spread 29 s
}

TEST_F(IncidentTrackerTest, EmptyTypeCountsAsMotion) {
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
  At(0s, "");
  At(1s, "motion");
  EXPECT_FALSE(tracker->Open());
  At(1s, "lid_close");
  ASSERT_TRUE(tracker->Open());
  EXPECT_EQ(tracker->Open()->Triggers, (std::vector<std::string>{"motion", "lid_close"}));
  EXPECT_EQ(tracker->Open()->Events[0].Type, "");  // stored as it came
}

TEST_F(IncidentTrackerTest, EventCapStopsStoringButNotCounting) {
  Build({.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = false});
  At(0s, "motion");
  At(0s, "lid_open");
  for (int i = 2; i < 200; ++i) At(100ms, i % 2 ? "motion" : "lid_open");
  ASSERT_EQ(tracker->Open()->Events.size(), 200u);

  At(100ms, "usb_connect");  // the 201st
  auto open = tracker->Open();
  EXPECT_EQ(open->Events.size(), 200u);
  EXPECT_EQ(open->Events.back().Type, "motion");  // the 200th
  EXPECT_EQ(open->Triggers.back(), "usb_connect");
  EXPECT_EQ(open->Severity, "high");  // recomputed over the stored events' 19.8 s

  // It still restarts the quiet period.
  At(900ms, "motion");
  clock.Advance(999ms);
  EXPECT_TRUE(pub.closed.empty());
  clock.Advance(1ms);
  EXPECT_EQ(pub.closed.size(), 1u);
}

TEST_F(IncidentTrackerTest, FloodOfOneKindKeepsTheWindowWithinTheCap) {
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
  for (int i = 0; i < 500; ++i) At(1ms, "motion");
  At(1ms, "lid_open");
  auto open = tracker->Open();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Events.size(), 200u);
  EXPECT_EQ(open->Events.back().Type, "lid_open");
  EXPECT_EQ(testutil::SinceEpoch(open->Events.front().Timestamp),
            testutil::SinceEpoch(clock.Now() - 199ms));  // the newest kept
}

TEST_F(IncidentTrackerTest, QuietPeriodCountsFromTheLastEvent) {
  Build({.CloseOnTimeout = true, .TimeoutMs = 30000, .CloseOnAck = false});
  At(0s, "motion");
  At(1s, "power_disconnect");
  TimePoint start = clock.Now();
  At(20s, "lid_open");
  At(5s, "motion");

  clock.Advance(30s - 1ms);
  EXPECT_TRUE(pub.closed.empty());
  EXPECT_TRUE(tracker->Open());
  clock.Advance(1ms);
  ASSERT_EQ(pub.closed.size(), 1u);
  const Incident& c = pub.closed[0];
  EXPECT_EQ(c.CloseReason, "timeout");
  EXPECT_EQ(testutil::SinceEpoch(c.End), testutil::SinceEpoch(start + 55s));
  EXPECT_EQ(c.DurationMs(), 55000);
  EXPECT_EQ(c.Events.size(), 4u);
  EXPECT_FALSE(tracker->Open());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // The closed incident's events do not count towards the next one.
  At(0s, "usb_connect");
  EXPECT_FALSE(tracker->Open());
}

TEST_F(IncidentTrackerTest, WithoutTimeoutTheIncidentStaysOpen) {
  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = false});
  At(0s, "motion");
  At(1s, "lid_open");
  clock.Advance(24h);
  At(1s, "usb_connect");
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_TRUE(tracker->Open());
  EXPECT_EQ(tracker->Open()->Events.size(), 3u);
  EXPECT_TRUE(pub.closed.empty());
  EXPECT_TRUE(tracker->Acknowledge("").error().Is(kAckDisabled));
}

TEST_F(IncidentTrackerTest, AcknowledgeErrors) {
  // Disabled wins even when nothing is open.
  Build({.CloseOnTimeout = true, .TimeoutMs = 5000, .CloseOnAck = false});
  auto r = tracker->Acknowledge("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kAckDisabled));
  EXPECT_EQ(r.error().text(), "incident acknowledgement is disabled");
  At(0s, "motion");
  At(1s, "lid_open");
  EXPECT_TRUE(tracker->Acknowledge(tracker->Open()->ID).error().Is(kAckDisabled));
  EXPECT_TRUE(tracker->Open());

  Build({.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true});
  r = tracker->Acknowledge("inc-5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoOpenIncident));
  EXPECT_EQ(r.error().text(), "no open incident");

  At(0s, "motion");
  At(1s, "lid_open");
  std::string id = tracker->Open()->ID;
  r = tracker->Acknowledge("inc-5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotOpenIncident));
  EXPECT_FALSE(r.error().Is(kNoOpenIncident));
  EXPECT_EQ(r.error().text(), "inc-5: not the open incident (open: " + id + ")");
  EXPECT_TRUE(tracker->Open());
  EXPECT_TRUE(pub.closed.empty());

  clock.Advance(2500ms);
  r = tracker->Acknowledge(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CloseReason, "acknowledged");
  EXPECT_EQ(r->ID, id);
  EXPECT_EQ(r->DurationMs(), 2500);
  ASSERT_EQ(pub.closed.size(), 1u);
  EXPECT_EQ(pub.closed[0].CloseReason, "acknowledged");
  EXPECT_FALSE(tracker->Open());
}

TEST_F(IncidentTrackerTest, AcknowledgeWithEmptyIdStopsTheQuietTimer) {
  Build({.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = true});
  At(0s, "motion");
  At(0s, "lid_open");
  auto r = tracker->Acknowledge("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CloseReason, "acknowledged");
  clock.Advance(10s);
  EXPECT_EQ(pub.closed.size(), 1u);  // no second close by the timer
}

TEST_F(IncidentTrackerTest, StopKeepsTheIncidentOpenAndSilent) {
  Build({.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = false});
  At(0s, "motion");
  At(0s, "lid_open");
  tracker->Stop();
  clock.Advance(5s);
  At(0s, "usb_connect");  // does not start the timer again
  clock.Advance(5s);
  EXPECT_TRUE(tracker->Open());
  EXPECT_TRUE(pub.closed.empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(IncidentTrackerTest, DestroyedTrackerIgnoresItsPendingTimer) {
  Build({.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = false});
  At(0s, "motion");
  At(0s, "lid_open");
  tracker.reset();
  clock.Advance(5s);  // must not touch the dead tracker
  EXPECT_TRUE(pub.closed.empty());
}

// A Clock whose timers fire only when the test says so. Stop reports every timer as
// already taken for running, as a real expiry that lost a race would be, so the test
// can still fire it afterwards.
class ScriptedClock : public base::Clock {
 public:
  class ScriptedTimer : public base::Timer {
   public:
    bool Stop() override { return false; }
  };

  base::TimePoint Now() override { return base::TimePoint(1000s); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()> fn) override {
    std::lock_guard lock(mu);
    fired.push_back(std::move(fn));
    return std::make_unique<ScriptedTimer>();
  }
  bool Sleep(base::Duration, std::stop_token) override { return false; }

  void Fire(size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = fired.at(i);
    }
    fn();
  }
  size_t Armed() {
    std::lock_guard lock(mu);
    return fired.size();
  }

  std::mutex mu;
  std::vector<std::function<void()>> fired;
};

TEST(IncidentTrackerRace, StaleExpiryNeverClosesARestartedOrLaterIncident) {
  ScriptedClock clock;
  Published pub;
  incidentTracker t({.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = true}, pub.OnOpen(),
                    pub.OnClose(), clock);
  t.Observe(Ev("motion", clock.Now()));
  t.Observe(Ev("lid_open", clock.Now()));
  ASSERT_EQ(clock.Armed(), 1u);
  t.Observe(Ev("motion", clock.Now()));  // restarts the quiet period
  ASSERT_EQ(clock.Armed(), 2u);

  clock.Fire(0);  // the expiry from before the restart
  EXPECT_TRUE(t.Open());

  ASSERT_TRUE(t.Acknowledge(""));
  t.Observe(Ev("usb_connect", clock.Now()));
  t.Observe(Ev("lid_close", clock.Now()));
  ASSERT_TRUE(t.Open());
  ASSERT_EQ(clock.Armed(), 3u);
  clock.Fire(0);
  clock.Fire(1);  // the first incident's last timer, stopped by the acknowledgement
  EXPECT_TRUE(t.Open());
  EXPECT_EQ(pub.closed.size(), 1u);

  clock.Fire(2);
  ASSERT_EQ(pub.closed.size(), 2u);
  EXPECT_EQ(pub.closed[1].CloseReason, "timeout");
  EXPECT_EQ(pub.closed[1].Triggers, (std::vector<std::string>{"usb_connect", "lid_close"}));
  clock.Fire(2);  // firing twice closes nothing more
  EXPECT_EQ(pub.closed.size(), 2u);
}

// Events and expiries on different tasks. An incident closed by a stale expiry would end
// sooner than the quiet period after its last event.
TEST(IncidentTrackerRace, ConcurrentEventsAndExpiries) {
  base::FakeClock clock;
  Published pub;
  constexpr auto kTimeout = 1000ms;
  incidentTracker t({.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = true}, pub.OnOpen(),
                    pub.OnClose(), clock);
  std::atomic<bool> done{false};
  std::jthread advancer([&] {
    while (!done.load()) clock.Advance(250ms);
  });
  std::jthread acker([&] {
    while (!done.load()) (void)t.Acknowledge("");
  });
  const char* kinds[] = {"motion", "lid_open", "usb_connect"};
  for (int i = 0; i < 3000; ++i) {
    t.Observe(Ev(kinds[i % 3], clock.Now()));
    (void)t.Open();
  }
  done = true;
  advancer.join();
  acker.join();

  std::lock_guard lock(pub.mu);
  EXPECT_FALSE(pub.opened.empty());
  EXPECT_LE(pub.closed.size(), pub.opened.size());
  for (const Incident& c : pub.closed) {
    ASSERT_FALSE(c.Events.empty());
    if (c.CloseReason == "timeout") {
      EXPECT_GE(c.End - c.Events.back().Timestamp, kTimeout) << c.ID;
    } else {
      EXPECT_EQ(c.CloseReason, "acknowledged");
    }
  }
}

TEST(IncidentTrackerCallbacks, RunWithoutTheLockAndMayCallBack) {
  base::FakeClock clock;
  std::unique_ptr<incidentTracker> t;
  std::vector<std::string> seen;
  t = newIncidentTracker(
      {.CloseOnTimeout = true, .TimeoutMs = 1000, .CloseOnAck = true},
      [&](Incident inc) {
        // Would deadlock if the tracker's lock were held here.
        auto open = t->Open();
        seen.push_back("open " + std::string(open && open->ID == inc.ID ? "visible" : "?"));
        t->Observe(Ev("usb_connect", clock.Now()));
        if (inc.Triggers.size() == 2) seen.push_back("snapshot kept");
      },
      [&](Incident inc) {
        seen.push_back("close " + inc.CloseReason + (t->Open() ? " still open" : ""));
        t->Observe(Ev("motion", clock.Now()));  // back to collecting
      },
      clock);
  t->Observe(Ev("motion", clock.Now()));
  t->Observe(Ev("lid_open", clock.Now()));
  EXPECT_EQ(t->Open()->Triggers.size(), 3u);  // the callback's event joined
  clock.Advance(1s);                          // onClose runs on the timer's task
  ASSERT_TRUE(t->Acknowledge("").error().Is(kNoOpenIncident));
  t->Observe(Ev("lid_open", clock.Now()));  // with the callback's motion: a new incident
  ASSERT_TRUE(t->Acknowledge(""));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"open visible", "snapshot kept", "close timeout",
                                      "open visible", "snapshot kept", "close acknowledged"}));
}

}  // namespace
}  // namespace core
