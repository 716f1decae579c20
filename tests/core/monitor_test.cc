/*
 * Runs a whole Monitor on fake trigger, motion and lock sources and checks how events travel from
 * a source, past the enabled check, to the event queue and the incident tracker. The fixture's
 * Make hands the fakes to the monitor but keeps raw pointers to them, so tests can emit events or
 * failures from outside. A fake clock decides when cooldowns and incident timeouts expire. Tests
 * cover full queues, failing sources, refused threads, stopping, and many tasks at once. The raw
 * pointers are valid only while the monitor lives.
 */
#include "core/monitor.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/task_group.h"
#include "fakes/detector_fakes.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using fakes::Drain;
using fakes::FakeLockMonitor;
using fakes::FakeMotionSource;
using fakes::FakeTriggerSource;
using fakes::WaitFor;

// Owns the clock, the stop signal and the monitor under test. Make must run before a test touches
// src, sources or mon.
class MonitorTest : public ::testing::Test {
 protected:
  ~MonitorTest() override {
    // Signals stop first and then destroys the monitor, while the clock, logs and source map it
    // was working with still exist.
    stop.request_stop();
    mon.reset();
  }

  // Builds and starts a monitor with one fake source per name and waits until every
  // source and the motion source run.
  void Make(TriggerEnabledFunc enabled, IncidentConfig icfg,
            std::vector<std::string> names = {"power", "usb", "lid", "login_audit"},
            std::vector<Event> playMotion = {},
            std::optional<base::Error> lidOnStop = std::nullopt) {
    std::vector<std::unique_ptr<TriggerSource>> list;
    for (const std::string& name : names) {
      // Only the source named "lid" gets the optional error to return when it is stopped; the
      // others end without one.
      auto s = std::make_unique<FakeTriggerSource>(name, std::vector<Event>{},
                                                   name == "lid" ? lidOnStop : std::nullopt);
      // The pointer has to be taken before the move below. After it the monitor owns the source,
      // and resetting the monitor leaves this entry dangling.
      sources[name] = s.get();
      list.push_back(std::move(s));
    }
    auto motion = std::make_unique<FakeMotionSource>(0, FakeMotionSource::Then::kBlockUntilStop,
                                                     std::move(playMotion));
    src = motion.get();
    mon =
        NewMonitor({.Sensitivity = 0.05, .CooldownMs = 1000}, std::move(enabled), std::move(motion),
                   std::make_unique<FakeLockMonitor>(), icfg, std::move(list), {.Clock = &clock});
    ASSERT_TRUE(mon->Start(stop.get_token()));
    for (auto& [name, s] : sources) {
      // Emitting or failing a source makes sense only once its task runs, so Make returns after
      // all of them report running.
      ASSERT_TRUE(WaitFor([s] { return s->Running(); })) << name;
    }
    ASSERT_TRUE(WaitFor([&] { return src->Running(); }));
  }

  Event Ev(std::string type) {
    return Event{.Timestamp = clock.Now(), .Type = std::move(type), .Severity = "high"};
  }

  base::FakeClock clock;
  testutil::LogCapture logs;
  std::stop_source stop;
  std::map<std::string, FakeTriggerSource*> sources;
  FakeMotionSource* src = nullptr;
  std::unique_ptr<Monitor> mon;  // last: destroyed before what it uses
};

std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Type);
  return out;
}

// Records the names it is asked, and answers false for those in `off`.
struct EnabledSpy {
  // Names in here are trigger names such as "usb", not event types such as "usb_connect". Set it
  // before the monitor starts, because the function reads it from the monitor's tasks.
  std::set<std::string> off;
  std::mutex mu;
  std::vector<std::string> asked;

  TriggerEnabledFunc Func() {
    // Captures the spy by address, so the spy has to outlive every call the monitor makes to this
    // function.
    return [this](const std::string& name) {
      std::lock_guard lock(mu);
      // Records the question before answering, so refused events are counted too.
      asked.push_back(name);
      return !off.contains(name);
    };
  }
  size_t Asked(const std::string& name) {
    std::lock_guard lock(mu);
    return std::count(asked.begin(), asked.end(), name);
  }
};

// Sends one motion, one usb and one lid event through a fresh monitor per case. Two different
// triggers open an incident; with usb and motion off only lid_open is left, so none opens. The
// last case disables names that are event types, which changes nothing because the check goes by
// trigger name.
TEST_F(MonitorTest, EachEventPassesOnlyIfItsTriggerIsEnabledAtThatMoment) {
  struct Case {
    const char* name;
    bool withFunc;
    std::set<std::string> off;
    std::vector<std::string> queued;  // after one motion, usb_connect, lid_open event
    // Empty means that no incident may open.
    std::vector<std::string> incidentTriggers;
  };
  const Case cases[] = {
      {"no function enables everything",
       false,
       {},
       {"motion", "usb_connect", "lid_open"},
       {"motion", "usb_connect", "lid_open"}},
      {"usb off never reaches the tracker",
       true,
       {"usb"},
       {"motion", "lid_open"},
       {"motion", "lid_open"}},
      {"usb and motion off", true, {"usb", "motion"}, {"lid_open"}, {}},
      {"the event's type is not the trigger name",
       true,
       {"usb_connect", "lid_open"},
       {"motion", "usb_connect", "lid_open"},
       {"motion", "usb_connect", "lid_open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stop_source stays requested for good, so the one used by the previous case cannot serve
    // the next monitor.
    stop = std::stop_source();
    sources.clear();
    EnabledSpy spy;
    spy.off = c.off;
    Make(c.withFunc ? spy.Func() : nullptr,
         {.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true});

    src->Emit(
        Event{.Timestamp = clock.Now(), .Type = "motion", .Amplitude = 0.3, .Severity = "high"});
    // Motion reaches the queue through the detector's task, so the test waits for it before
    // emitting the rest; otherwise the expected order of queued types and incident triggers would
    // not be certain. When motion is disabled nothing gets queued, and the question put to the spy
    // is the only sign that the event was handled.
    if (c.withFunc) {
      ASSERT_TRUE(WaitFor([&] { return spy.Asked("motion") == 1; }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return mon->Events().size() == 1; }));
    }
    if (!c.off.contains("motion") && c.withFunc) {
      ASSERT_TRUE(WaitFor([&] { return mon->Events().size() == 1; }));
    }
    sources["usb"]->Emit(Ev("usb_connect"));
    sources["lid"]->Emit(Ev("lid_open"));

    // No wait is needed for usb and lid: their events are in the queue by the time Emit returns.
    EXPECT_EQ(Types(Drain(mon->Events())), c.queued);
    std::optional<Incident> open = mon->OpenIncident();
    if (c.incidentTriggers.empty()) {
      EXPECT_FALSE(open);
      EXPECT_EQ(mon->IncidentOpened().size(), 0u);
    } else {
      ASSERT_TRUE(open);
      EXPECT_EQ(open->Triggers, c.incidentTriggers);
    }
    if (c.withFunc) {
      EXPECT_EQ(spy.Asked("usb"), 1u);
      EXPECT_EQ(spy.Asked("lid"), 1u);
    }
    // A disabled motion trigger still counts bursts.
    clock.Advance(1s);
    EXPECT_EQ(mon->MotionBursts().size(), 1u);
    stop.request_stop();
    // The monitor has to go before the spy does at the end of this pass, since it holds a function
    // pointing into the spy.
    mon.reset();
  }
}

TEST_F(MonitorTest, AFullEventQueueStillFeedsTheTracker) {
  Make(nullptr, {.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true});
  // Fills the queue exactly. Repeating a single trigger type opens no incident, however many
  // events arrive.
  for (size_t i = 0; i < kMonitorEventQueue; ++i) sources["lid"]->Emit(Ev("lid_open"));
  EXPECT_EQ(mon->Events().size(), kMonitorEventQueue);
  EXPECT_FALSE(mon->OpenIncident());

  // This event finds no room in the queue, yet as the second distinct type it opens the incident.
  // The trigger list names lid_open once although it was emitted many times.
  sources["usb"]->Emit(Ev("usb_connect"));
  EXPECT_TRUE(logs.Has({"WARN monitor event channel full, dropping event type=usb_connect"}));
  EXPECT_EQ(mon->Events().size(), kMonitorEventQueue);
  auto opened = Drain(mon->IncidentOpened());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Triggers, (std::vector<std::string>{"lid_open", "usb_connect"}));
  EXPECT_TRUE(logs.Has({"WARN incident opened incident_id=" + opened[0].ID,
                        "triggers=\"[lid_open usb_connect]\" severity=high"}));
}

// Rounds 0 to 3 open and acknowledge an incident without reading either queue, which leaves four
// starts and four ends waiting. Round 4 opens a fifth whose start no longer fits, and its end will
// not fit either.
TEST_F(MonitorTest, AFifthUnreadIncidentIsDroppedFromTheQueueYetStaysAcknowledgeable) {
  Make(nullptr, {.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true});
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    sources["lid"]->Emit(Ev("lid_open"));
    sources["power"]->Emit(Ev("power_disconnect"));
    std::optional<Incident> open = mon->OpenIncident();
    ASSERT_TRUE(open);
    ids.push_back(open->ID);
    // The fifth incident stays open so that it can be acknowledged below, after its start was
    // dropped.
    if (i < 4) {
      ASSERT_TRUE(mon->AcknowledgeIncident(open->ID));
    }
  }
  EXPECT_TRUE(
      logs.Has({"WARN incident channel full, dropping incident_start incident_id=" + ids[4]}));
  std::vector<std::string> queued;
  for (const Incident& inc : Drain(mon->IncidentOpened())) queued.push_back(inc.ID);
  EXPECT_EQ(queued, std::vector<std::string>(ids.begin(), ids.begin() + 4));

  // The clock has not moved since the fifth incident opened, so this step alone gives
  // duration_ms=1500.
  clock.Advance(1500ms);
  base::Result<Incident> acked = mon->AcknowledgeIncident(ids[4]);
  ASSERT_TRUE(acked) << acked.error().text();
  EXPECT_EQ(acked->CloseReason, "acknowledged");
  EXPECT_TRUE(logs.Has(
      {"INFO incident closed incident_id=" + ids[4], "reason=acknowledged duration_ms=1500"}));
  // The closed queue was full as well by then.
  EXPECT_TRUE(
      logs.Has({"WARN incident channel full, dropping incident_end incident_id=" + ids[4]}));
  // Only the first four ends are in the queue; draining the opened queue above made no room in
  // this one.
  EXPECT_EQ(mon->IncidentClosed().size(), kMonitorIncidentQueue);
  EXPECT_FALSE(mon->OpenIncident());

  base::Result<Incident> none = mon->AcknowledgeIncident("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no open incident");
  EXPECT_TRUE(none.error().Is(kNoOpenIncident));
}

TEST_F(MonitorTest, AFailingSourceIsLoggedOnceAndTheOthersRunOn) {
  Make(nullptr, {.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true}, {"usb", "lid"}, {},
       base::Error("lid state unreadable"));
  sources["usb"]->Fail(base::Error("usb enumeration failed"));
  ASSERT_TRUE(WaitFor([&] { return !sources["usb"]->Running(); }));
  // A separate wait from the one above, because the source can stop running before the log line is
  // written.
  ASSERT_TRUE(WaitFor([&] {
    return logs.Has({"ERROR trigger source stopped source=usb error=\"usb enumeration failed\""});
  }));
  sources["lid"]->Emit(Ev("lid_open"));
  EXPECT_EQ(Types(Drain(mon->Events())), std::vector<std::string>{"lid_open"});

  // An error returned after the stop signal is no failure.
  stop.request_stop();
  mon.reset();
  // Counts lines over the whole run: the usb failure gives one, and the lid error returned on stop
  // must not add a second.
  size_t stopped = 0;
  for (const auto& line : logs.Lines()) {
    stopped += line.find("trigger source stopped") != std::string::npos;
  }
  EXPECT_EQ(stopped, 1u);
}

// Refused any one of its threads, Start says which, and the monitor still goes away:
// the tasks that did start end with it, with no stop signal from outside.
TEST(MonitorStart, AThreadThatCannotStartIsReportedAndTheRestStops) {
  for (std::string kind : {"detector", "power trigger", "usb trigger"}) {
    SCOPED_TRACE(kind);
    base::FakeClock clock;
    std::vector<std::unique_ptr<TriggerSource>> list;
    list.push_back(std::make_unique<FakeTriggerSource>("power"));
    list.push_back(std::make_unique<FakeTriggerSource>("usb"));
    // Taken while the list still owns the source; the monitor takes over the list in the next
    // statement.
    FakeTriggerSource* power = static_cast<FakeTriggerSource*>(list[0].get());
    auto mon =
        NewMonitor({.CooldownMs = 1000}, nullptr, std::make_unique<FakeMotionSource>(),
                   std::make_unique<FakeLockMonitor>(), {}, std::move(list), {.Clock = &clock});
    std::stop_source stop;
    base::Status started;
    {
      // The fault covers Start alone and refuses only the thread kind under test, so the other
      // threads start normally.
      base::ScopedThreadStartFault fault([&](std::string_view k) { return k == kind; });
      started = mon->Start(stop.get_token());
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(),
              "starting " + kind + " thread: Resource temporarily unavailable");
    // When usb is refused, power has already been started. Waiting until it runs makes sure the
    // reset below has a live task to end.
    if (kind == "usb trigger") {
      ASSERT_TRUE(WaitFor([&] { return power->Running(); }));
    }
    // The stop source was never signalled, so the monitor must end its started tasks by itself or
    // this call would hang.
    mon.reset();
  }
}

// Two trigger types open an incident and arm one timer of 30 seconds. After the stop signal the
// timer is dropped, so moving 60 seconds ahead closes nothing and the incident remains open.
TEST_F(MonitorTest, TheStopSignalStopsTheIncidentTimer) {
  Make(nullptr, {.CloseOnTimeout = true, .TimeoutMs = 30000, .CloseOnAck = true});
  sources["lid"]->Emit(Ev("lid_open"));
  sources["usb"]->Emit(Ev("usb_connect"));
  ASSERT_TRUE(mon->OpenIncident());
  ASSERT_EQ(clock.PendingTimers(), 1u);
  stop.request_stop();
  ASSERT_TRUE(WaitFor([&] { return clock.PendingTimers() == 0; }));
  clock.Advance(60s);
  EXPECT_EQ(mon->IncidentClosed().size(), 0u);
  EXPECT_TRUE(mon->OpenIncident());
}

TEST_F(MonitorTest, MotionPlayedByTheSourceTravelsToTheQueueAndTheTracker) {
  Event shake{.Timestamp = clock.Now(), .Type = "motion", .Amplitude = 0.4, .Severity = "high"};
  Make(nullptr, {.CloseOnTimeout = false, .TimeoutMs = 0, .CloseOnAck = true}, {"lid"}, {shake});
  // Motion must be handled before lid_open is emitted, or the trigger order checked below could be
  // reversed.
  ASSERT_TRUE(WaitFor([&] { return mon->Events().size() == 1; }));
  sources["lid"]->Emit(Ev("lid_open"));
  auto events = Drain(mon->Events());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Amplitude, 0.4);
  ASSERT_TRUE(mon->OpenIncident());
  EXPECT_EQ(mon->OpenIncident()->Triggers, (std::vector<std::string>{"motion", "lid_open"}));
  // The detector's queues are handed through.
  EXPECT_EQ(&mon->MotionBursts(), &mon->Detector().MotionBursts());
  EXPECT_EQ(&mon->Statuses(), &mon->Detector().Statuses());
  EXPECT_EQ(&mon->Readings(), &mon->Detector().Readings());
  EXPECT_EQ(&mon->Err(), &mon->Detector().Err());
}

// Sources, motion, acknowledgements, timer expiries and readers on different tasks at
// once.
TEST_F(MonitorTest, ConcurrentSourcesAndAcknowledgements) {
  EnabledSpy spy;
  spy.off = {"login_audit"};
  // The timeout of 200 ms is four of the advancer's 50 ms steps, so expiries compete with
  // acknowledgements to close the same incident.
  Make(spy.Func(), {.CloseOnTimeout = true, .TimeoutMs = 200, .CloseOnAck = true});
  std::atomic<bool> done{false};
  std::vector<std::jthread> tasks;
  const std::pair<const char*, const char*> emitters[] = {{"power", "power_disconnect"},
                                                          {"usb", "usb_connect"},
                                                          {"lid", "lid_open"},
                                                          {"login_audit", "login_failed"}};
  for (auto [name, type] : emitters) {
    // Copies name and type, as those loop variables are gone before the task is done with them.
    tasks.emplace_back([&, name, type] {
      for (int i = 0; i < 400; ++i) sources[name]->Emit(Ev(type));
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < 400; ++i) src->Emit(Ev("motion"));
  });
  std::jthread advancer([&] {
    while (!done.load()) clock.Advance(50ms);
  });
  std::jthread acker([&] {
    while (!done.load()) {
      (void)mon->AcknowledgeIncident("");
      (void)mon->OpenIncident();
    }
  });
  std::jthread reader([&] {
    while (!done.load()) {
      for (const Event& e : Drain(mon->Events())) EXPECT_NE(e.Type, "login_failed");
      Drain(mon->IncidentOpened());
      Drain(mon->IncidentClosed());
    }
  });
  // Destroying a jthread joins it, so this returns once all emitters have sent their 400 events.
  // Only then may done be set, which keeps the clock, the acknowledger and the reader busy
  // throughout the emitting.
  tasks.clear();
  done = true;
  advancer.join();
  acker.join();
  reader.join();
  // One question per event, even though each was refused: the answer is not remembered between
  // events.
  EXPECT_EQ(spy.Asked("login_audit"), 400u);
}

}  // namespace
}  // namespace core
