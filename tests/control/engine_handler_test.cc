/*
 * Sends commands to an EngineHandler and checks both the JSON reply and the effects behind it: the
 * saved configuration file, the live configuration, the event log and what reaches the sink. The
 * fixture builds a monitor on fake motion and lock sources, a log under a temporary home and a
 * fake clock, then gives the handler pointers to them. Most checks go through Call, which encodes
 * the Response and parses it again, so they see what a client would see. A test that needs a part
 * missing changes deps_ through Rebuild, which makes a new handler. The last test calls
 * config::deepMerge directly, without the fixture.
 */
#include "control/engine_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fake_clock.h"
#include "base/time_format.h"
#include "config/profiles.h"
#include "control/messages.h"
#include "core/arming_detector.h"
#include "core/monitor.h"
#include "eventlog/event_log.h"
#include "fakes/detector_fakes.h"
#include "support/test_util.h"

namespace {

using nlohmann::json;

// Records what the handler delivers, and answers as told.
class RecordingSink : public control::EventSink {
 public:
  // Records the event before returning the chosen answer, so a delivery that is told to fail still
  // shows up in events().
  base::Status Deliver(const core::Event& e, Origin origin) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    origins_.push_back(origin);
    return answer_;
  }
  // Returns a copy taken under the lock, so the caller can index it without holding mu_.
  std::vector<core::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Origin> origins() {
    std::lock_guard lock(mu_);
    return origins_;
  }
  // The status stays in force for later deliveries too, until another call replaces it.
  void Answer(base::Status st) {
    std::lock_guard lock(mu_);
    answer_ = std::move(st);
  }

 private:
  // Guards the two lists and the answer. Both lists grow together in Deliver, so an index means
  // the same delivery in each.
  std::mutex mu_;
  std::vector<core::Event> events_;
  std::vector<Origin> origins_;
  // Left default-constructed, it counts as success: test events are answered with ok until Answer
  // is called.
  base::Status answer_;
};

class EngineHandlerTest : public ::testing::Test {
 protected:
  // The order matters: deps_ takes raw pointers into the monitor and the log, so both must exist
  // before it is filled, and the handler is built from it last. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    // Starts from the defaults in memory, with no file saved yet. The loader reads the store, so a
    // test that saves a configuration itself must call Reload before live_ shows it.
    live_ = core::NewReloadableConfig<config::Config>(
        config::DefaultConfig(), [] { return config::Store().Load(); }, nullptr);
    core::DetectorDeps deps;
    // The monitor and the handler share this one clock, so a single Advance moves time for both.
    deps.Clock = &clock_;
    monitor_ = core::NewMonitor(core::DetectorConfig{0.05, 2000, true}, nullptr,
                                std::make_unique<fakes::FakeMotionSource>(),
                                std::make_unique<fakes::FakeLockMonitor>(),
                                core::IncidentConfig{true, 60000, true}, {}, deps);
    auto log = eventlog::NewEventLog(home_.Join(".korvalen"));
    ASSERT_TRUE(log);
    log_ = std::move(*log);
    deps_ = {.Monitor = monitor_.get(),
             .Detector = &monitor_->Detector(),
             .Config = live_,
             .EventLog = log_.get(),
             .Sink = &sink_,
             .Version = "0.4.1",
             .Clock = &clock_};
    h_ = std::make_unique<control::EngineHandler>(deps_);
  }

  // A handler like the fixture's but for the changes `change` makes to its parts.
  template <class F>
  void Rebuild(F change) {
    // Edits the fixture's own deps_, so changes add up over a test instead of starting again from
    // SetUp's values. The monitor and log objects stay owned by the fixture even when their
    // pointer here is set to null.
    change(deps_);
    h_ = std::make_unique<control::EngineHandler>(deps_);
  }

  // Skips DecodeCommand and passes data as raw JSON text, so malformed data reaches the handler as
  // it stands. The id is empty and therefore absent from the encoded reply, which lets a test
  // compare a whole reply such as {"ok":true}.
  json Call(const std::string& cmd, std::optional<std::string> data = std::nullopt) {
    control::Response r = h_->Handle(control::Command{"", cmd, std::move(data)});
    return json::parse(control::EncodeResponse(r));
  }
  // Uses a non-fatal check because a function that returns a value cannot use ASSERT. A reply
  // without "data" comes back as a null json, the same as a reply whose data is null.
  json Data(const std::string& cmd, std::optional<std::string> data = std::nullopt) {
    json r = Call(cmd, std::move(data));
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.contains("data") ? r["data"] : json();
  }
  // Gives an empty string when the reply has no "error", so an unexpected success fails both here
  // and in the caller's comparison.
  std::string Error(const std::string& cmd, std::optional<std::string> data = std::nullopt) {
    json r = Call(cmd, std::move(data));
    EXPECT_EQ(r["ok"], false) << r.dump();
    return r.value("error", "");
  }
  // Reads the file itself rather than live_, because the two can differ: a sensitivity of 0 is
  // saved as 0 but is live as 0.001.
  json SavedFile() { return json::parse(testutil::ReadFile(home_.Join(".korvalen/config.json"))); }

  // Members are destroyed in reverse order, so the handler goes before the parts it points to and
  // the directory goes last. Keep h_ at the end and home_ ahead of env_, which needs its path.
  testutil::TempDir home_;
  testutil::ScopedEnv env_{"HOME", home_.path()};
  base::FakeClock clock_;
  RecordingSink sink_;
  std::shared_ptr<core::ReloadableConfig<config::Config>> live_;
  std::unique_ptr<core::Monitor> monitor_;
  std::unique_ptr<eventlog::EventLog> log_;
  control::EngineHandlerDeps deps_;
  std::unique_ptr<control::EngineHandler> h_;
};

TEST_F(EngineHandlerTest, DispatchAndArming) {
  EXPECT_EQ(Call("ping"), json::parse(R"({"ok":true})"));
  // Command names are matched with case, unlike the keys of a command line.
  EXPECT_EQ(Error("Ping"), "unknown command: Ping");
  // Only while locked, and the screen is not: enabled but not armed.
  EXPECT_EQ(Data("arm"), json::parse(R"({"armed":false,"enabled":true})"));
  // These calls build on each other: locking arms what "arm" had enabled, "disarm" clears both
  // flags, and "unlock" then leaves them cleared.
  EXPECT_EQ(Data("lock"), json::parse(R"({"armed":true,"enabled":true})"));
  EXPECT_EQ(Data("disarm"), json::parse(R"({"armed":false,"enabled":false})"));
  EXPECT_EQ(Data("unlock"), json::parse(R"({"armed":false,"enabled":false})"));

  clock_.Advance(std::chrono::milliseconds(1500));
  json status = Data("status");
  // Nothing has moved the clock since SetUp built the handler, so the uptime is exactly the 1500
  // ms just added.
  EXPECT_EQ(status["uptime_ms"], 1500);
  // Uptime counts on the steady clock: a step of the system time moves it neither way.
  for (auto step : {-std::chrono::hours(2), std::chrono::hours(5)}) {
    clock_.StepWall(step);
    EXPECT_EQ(Data("status")["uptime_ms"], 1500);
  }
  EXPECT_EQ(status["motion_available"], true);
  EXPECT_EQ(
      status["triggers"],
      json::parse(R"({"lid":true,"login_audit":false,"motion":true,"power":true,"usb":true})"));
  EXPECT_FALSE(status.contains("open_incident"));
  // The reply keeps its own keys while keep-awake is off.
  EXPECT_FALSE(status.contains("keeping_awake"));
  // Switches the setting on in the live configuration alone, through a loader passed for this one
  // call; no file is written.
  config::Config awake = live_->Get();
  awake.KeepAwake.Enabled = true;
  live_->Reload([awake] { return base::Result<config::Config>(awake); });
  // The setting decides whether the key is present; its value tells whether the machine is being
  // kept awake now, which it is not.
  EXPECT_EQ(Data("status")["keeping_awake"], false);
  EXPECT_EQ(Error("acknowledge_incident"), "no open incident");
  // An id of the wrong type is refused while decoding, before the handler gets as far as looking
  // for an open incident.
  EXPECT_TRUE(Error("acknowledge_incident", R"({"incident_id": 5})").starts_with("invalid data: "));
  Rebuild([](control::EngineHandlerDeps& d) { d.Monitor = nullptr; });
  EXPECT_EQ(Error("acknowledge_incident"), "monitor not running");
}

TEST_F(EngineHandlerTest, GetEventsLimits) {
  EXPECT_EQ(Data("get_events"), json());  // an empty log: null
  // 600 entries exceed the largest reply of 500, so a limit of 10000 shows the cap and not merely
  // the size of the log.
  for (int i = 0; i < 600; ++i) {
    log_->LogEvent({clock_.Now(), "power_disconnect", 0, "high", std::nullopt});
  }
  // A missing, zero, wrongly typed or unparsable limit falls back to 50 instead of failing the
  // command.
  struct Case {
    std::optional<std::string> data;
    size_t want;
  } cases[] = {{std::nullopt, 50},    {R"({"limit":0})", 50},      {R"({"limit":"x"})", 50},
               {R"({"limit":3})", 3}, {R"({"limit":10000})", 500}, {"not json", 50}};
  for (const auto& c : cases) EXPECT_EQ(Data("get_events", c.data).size(), c.want) << *c.data;
  Rebuild([](control::EngineHandlerDeps& d) { d.EventLog = nullptr; });
  // Without a log the reply is an empty array, whereas an empty log gives null.
  EXPECT_EQ(Data("get_events"), json::array());
}

TEST_F(EngineHandlerTest, ExportEventsFilters) {
  // Dereferences the parse result unchecked, so pass it well-formed timestamps only.
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  log_->LogEvent({at("2026-03-01T10:00:00Z"), "motion", 0.1, "low", std::nullopt});
  log_->LogMotionBurst(
      {at("2026-03-01T10:00:00Z"), at("2026-03-01T10:00:02Z"), 0.1, "low", 3, 2000});
  log_->LogEvent({at("2026-03-01T11:00:00Z"), "lid_open", 0, "moderate", std::nullopt});
  core::Incident inc;
  inc.ID = "inc-1";
  inc.Start = at("2026-03-01T12:00:00Z");
  // Two triggers make this the entry that the "multi" filter below finds.
  inc.Triggers = {"lid", "power"};
  inc.Severity = "high";
  log_->LogIncidentStart(inc);

  json motion = Data("export_events", R"({"trigger":"motion"})");
  // The single motion event and the burst both match; the burst counts as one entry although it
  // stands for three.
  EXPECT_EQ(motion["count"], 2);
  EXPECT_EQ(motion["filters"], json::parse(R"({"since":"","trigger":"motion","until":""})"));
  EXPECT_EQ(Data("export_events", R"({"trigger":"multi"})")["events"][0]["type"], "incident_start");
  // With no match "events" is null, not an empty array.
  EXPECT_EQ(Data("export_events", R"({"trigger":"usb_connect"})")["events"], json());
  // Bounds are inclusive; a word imposes none but is still echoed.
  EXPECT_EQ(Data("export_events", R"({"since":"2026-03-01T11:00:00Z"})")["count"], 2);
  // The two entries at 10:00 and the one at exactly 11:00 make three; +00:00 means the same as Z.
  EXPECT_EQ(Data("export_events", R"({"until":"2026-03-01T11:00:00+00:00"})")["count"], 3);
  json word = Data("export_events", R"({"since":"yesterday","limit":0})");
  // Neither the unusable bound nor the limit of 0 removes anything, so all four entries come back.
  EXPECT_EQ(word["count"], 4);
  EXPECT_EQ(word["filters"]["since"], "yesterday");
  EXPECT_EQ(Data("export_events", R"({"limit":1,"trigger":5})")["count"], 1);  // wrong type ignored
  Rebuild([](control::EngineHandlerDeps& d) { d.EventLog = nullptr; });
  // With no log the reply is a bare array, without the count and filters of the usual object.
  EXPECT_EQ(Data("export_events"), json::array());
}

// Every entry lies on 2026-03-01, between 10:00 and 12:00. A bound in a year the clock
// cannot hold still bounds; a date that is not on the calendar, or an offset of a whole
// day, bounds nothing rather than rolling over into a day that would drop every entry.
TEST_F(EngineHandlerTest, ExportEventsTimeBounds) {
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  for (const char* t : {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z"}) {
    log_->LogEvent({at(t), "lid_open", 0, "moderate", std::nullopt});
  }
  // Offsets are applied before comparing. 11:00 at -23:59 is 10:59 UTC on March 2, later than all
  // entries, so as "since" it leaves none; 11:00 at +23:59 is 11:01 UTC on February 28, so as
  // "until" it leaves none either. Rolled over, February 31 would become March 3 and drop
  // everything, but it is ignored and all three stay. In the last row both bounds are 11:00 UTC,
  // which keeps exactly one entry.
  struct Case {
    const char* data;
    int count;
  } cases[] = {
      {R"({"since":"2263-01-01T00:00:00Z"})", 0},
      {R"({"since":"9999-12-31T23:59:59Z"})", 0},
      {R"({"until":"9999-12-31T23:59:59Z"})", 3},
      {R"({"until":"1677-09-21T00:00:00Z"})", 0},
      {R"({"until":"0000-01-01T00:00:00Z"})", 0},
      {R"({"since":"0000-01-01T00:00:00Z"})", 3},
      {R"({"since":"2026-02-31T00:00:00Z"})", 3},
      {R"({"until":"2026-02-29T00:00:00Z"})", 3},
      {R"({"since":"2026-03-01T11:00:00-24:00"})", 3},
      {R"({"until":"2026-03-01T11:00:00+24:00"})", 3},
      {R"({"since":"2026-03-01T11:00:00-23:59"})", 0},
      {R"({"until":"2026-03-01T11:00:00+23:59"})", 0},
      {R"({"since":"2026-03-01T12:00:00+01:00","until":"2026-03-01T13:00:00+02:00"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Data("export_events", c.data)["count"], c.count) << c.data;
}

// A test event goes the daemon's one delivery path, as a test; the reply is the event.
TEST_F(EngineHandlerTest, TestEvents) {
  json usb = Data("test_event", R"({"trigger":"usb_connect"})");
  EXPECT_EQ(usb["trigger"], "usb_connect");
  EXPECT_EQ(usb["simulated"], true);
  EXPECT_EQ(usb["event"]["Details"].size(), 4u);
  EXPECT_EQ(usb["event"]["Severity"], "moderate");
  // Without data the trigger defaults to motion.
  json motion = Data("test_event");
  EXPECT_EQ(motion["trigger"], "motion");
  EXPECT_EQ(motion["event"]["Amplitude"], 0.42);
  EXPECT_EQ(Error("test_event", R"({"trigger":"earthquake"})"), "unknown trigger type: earthquake");
  // Three commands but two deliveries: the unknown trigger is refused before it reaches the sink.
  // The check is fatal because the lines below index the list.
  ASSERT_EQ(sink_.events().size(), 2u);
  EXPECT_EQ(sink_.events()[0].Type, "usb_connect");
  EXPECT_EQ(sink_.events()[1].Type, "motion");
  for (auto origin : sink_.origins()) EXPECT_EQ(origin, control::EventSink::Origin::kTest);

  // The broadcast is checked as text to pin its key order. Its start, middle and end are matched
  // separately, which leaves the timestamp's value open apart from the closing Z.
  std::string b = control::buildBroadcastEvent(sink_.events()[0]);
  EXPECT_TRUE(
      b.starts_with(R"({"details":{"device_name":"Test USB Device","product_id":"0x0000",)"))
      << b;
  EXPECT_NE(b.find(R"(},"severity":"moderate","timestamp":")"), std::string::npos) << b;
  EXPECT_TRUE(b.ends_with(R"(Z","trigger":"usb_connect","type":"trigger_event"})")) << b;
}

// An alarm that could not start is the client's error; the rest of the delivery is the
// sink's business and went ahead.
TEST_F(EngineHandlerTest, TestEventWhoseAlarmCannotStartIsAnError) {
  sink_.Answer(base::Fail("starting task thread: Resource temporarily unavailable"));
  EXPECT_EQ(Error("test_event"),
            "firing actions: starting task thread: Resource temporarily unavailable");
  // The sink did receive the event, so the error reports the outcome of a delivery and not a
  // refusal to attempt it.
  EXPECT_EQ(sink_.events().size(), 1u);
  // With no sink there is nothing to deliver to, and the command still succeeds and returns the
  // event.
  Rebuild([](control::EngineHandlerDeps& d) { d.Sink = nullptr; });
  EXPECT_EQ(Data("test_event")["trigger"], "motion");
}

// Long lines (the log accepts lines up to 256 KiB) would make a reply of 500 entries
// over 100 MiB: it holds the newest entries that fit in the cap instead, oldest first.
TEST_F(EngineHandlerTest, EventRepliesAreCutToTheNewestEntriesThatFit) {
  testutil::LogCapture logs;
  // 200 KiB keeps each line under the log's limit. The reply cap of 16777216 bytes has room for at
  // most 81 such pads, so a reply of all 120 entries cannot fit.
  const std::string pad(200 * 1024, 'p');
  constexpr int kEntries = 120;  // about 24 MiB
  for (int i = 0; i < kEntries; ++i) {
    // "n" records the writing order, which is how the loop below tells which entries were kept.
    log_->LogEvent({clock_.Now(), "usb_connect", 0, "moderate",
                    std::map<std::string, std::string>{{"n", std::to_string(i)}, {"pad", pad}}});
  }
  for (const char* cmd : {"get_events", "export_events"}) {
    SCOPED_TRACE(cmd);
    // Calls Handle directly because the size of the encoded text is needed, not just its parsed
    // form.
    control::Response r = h_->Handle(control::Command{"", cmd, R"({"limit":500})"});
    std::string wire = control::EncodeResponse(r);
    EXPECT_LE(wire.size(), control::kMaxEventsReplyBytes);
    json got = json::parse(wire)["data"];
    // get_events answers with the bare list, export_events with an object that holds it under
    // "events".
    json list = got.is_array() ? got : got["events"];
    ASSERT_GT(list.size(), 60u);
    ASSERT_LT(list.size(), size_t{kEntries});
    // If 80 entries were kept, the first would have to be number 40 and the last 119: the newest
    // ones, without gaps and in writing order.
    size_t first = kEntries - list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i]["details"]["n"], std::to_string(first + i));
    }
    EXPECT_TRUE(logs.Has({"WARN event reply cut to the newest entries that fit",
                          std::string("cmd=") + cmd, "max_bytes=16777216"}))
        << logs.Text();
  }
  // Small replies are whole.
  EXPECT_EQ(Data("get_events", R"({"limit":3})").size(), 3u);
}

// The console user owns the log and may fill it with lines of thousands of tiny details
// each: 500 of them once cost 1.4 GB to answer (bench/event_log_rss measures that
// case). The reply holds every entry asked for, each with the capped details, well
// within the reply cap.
TEST_F(EngineHandlerTest, AHostileLogAnswersWithinTheBudget) {
  std::string details;
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 26000; ++i) {  // three-letter keys
    // Writes i as three base-36 digits, so keys do not repeat: 0 gives "000", 1296 gives "100" and
    // 25999 gives "k27". Each pair takes 9 bytes with its comma, about 234000 for the whole line.
    details += fmt::format(R"({}"{}{}{}":"")", details.empty() ? "" : ",", kDigits[i / 1296],
                           kDigits[i / 36 % 36], kDigits[i % 36]);
  }
  const std::string line =
      R"({"type":"event","timestamp":"2026-03-01T10:00:00Z","details":{)" + details + "}}\n";
  // A line over the limit would not be one the log accepts, and the test would no longer measure
  // the case it is meant for.
  ASSERT_LT(line.size(), eventlog::kEventLogMaxLine);
  std::string text;
  constexpr size_t kLines = 120;  // 30 MB, more than the reply cap
  for (size_t i = 0; i < kLines; ++i) text += line;
  // Replaces the log's file directly instead of going through LogEvent, so the lines reach the
  // reader exactly as built here.
  testutil::WriteFile(home_.Join(".korvalen/events.jsonl"), text, 0600);
  for (const char* cmd : {"get_events", "export_events"}) {
    SCOPED_TRACE(cmd);
    std::string wire =
        control::EncodeResponse(h_->Handle(control::Command{"", cmd, R"({"limit":500})"}));
    EXPECT_LE(wire.size(), control::kMaxEventsReplyBytes);
    json got = json::parse(wire)["data"];
    json list = got.is_array() ? got : got["events"];
    // Unlike the test before, no entry is dropped although the file is larger than the reply cap:
    // cutting each entry's details to the maximum makes all 120 fit.
    ASSERT_EQ(list.size(), kLines);
    EXPECT_EQ(list[kLines - 1]["details"].size(), eventlog::kEventLogMaxDetails);
  }
}

TEST_F(EngineHandlerTest, SetConfigMergesSavesAndReloads) {
  json r = Data("set_config", R"({"cooldown_ms": 5000})");
  EXPECT_EQ(r["cooldown_ms"], 5000);
  // Not part of the patch: with no file saved before, the other settings in the reply come from
  // the defaults.
  EXPECT_EQ(r["sensitivity"], 0.05);
  EXPECT_EQ(SavedFile()["cooldown_ms"], 5000);
  EXPECT_EQ(live_->Get().CooldownMs, 5000);

  Data("set_config", R"({"actions":{"sound":{"enabled":true}}})");
  // Names the file alone, so "enabled" can be true in the reply only if the previous patch was
  // saved and merged key by key.
  r = Data("set_config", R"({"actions":{"sound":{"file":"alarm_siren.wav"}}})");
  EXPECT_EQ(r["actions"]["sound"], json::parse(R"({"enabled":true,"file":"alarm_siren.wav"})"));
  // An unknown key does not fail the command; it is dropped from the result.
  r = Data("set_config", R"({"triggers":{"usb":{"known_devices":["a"]}}, "bogus": 1})");
  EXPECT_EQ(r["triggers"]["usb"]["known_devices"], json::parse(R"(["a"])"));
  EXPECT_FALSE(r.contains("bogus"));

  r = Data("set_config", R"({"sensitivity": 0})");
  EXPECT_EQ(r["sensitivity"], 0);
  EXPECT_EQ(SavedFile()["sensitivity"], 0);
  EXPECT_EQ(live_->Get().Sensitivity, 0.001);  // bounded when reloaded
  // A null leaves a setting as it was: sensitivity stays at the saved 0 and does not return to
  // 0.05, and "actions" keeps its full object.
  r = Data("set_config", R"({"sensitivity": null, "actions": null})");
  EXPECT_EQ(r["sensitivity"], 0);
  EXPECT_EQ(r["actions"]["ntfy"], json::parse(R"({"enabled":false,"topic":"","server":""})"));

  // A setting left out at its default keeps its default through a merge, and once
  // changed it is saved and returned.
  EXPECT_FALSE(r.contains("keep_awake"));
  r = Data("set_config", R"({"keep_awake":{"enabled":true}})");
  EXPECT_EQ(r["keep_awake"],
            json::parse(R"({"enabled":true,"max_minutes":120,"battery_floor_percent":15})"));
  EXPECT_EQ(SavedFile()["keep_awake"], r["keep_awake"]);
  EXPECT_TRUE(live_->Get().KeepAwake.Enabled);
  EXPECT_EQ(Data("get_config")["keep_awake"], r["keep_awake"]);

  // Taken after the last good change, to be compared once all the failing calls below have run.
  json before = SavedFile();
  // A floor out of range is refused outright, unlike the sensitivity of 0 above, which is saved
  // and then bounded on reload.
  EXPECT_EQ(Error("set_config", R"({"keep_awake":{"battery_floor_percent":200}})"),
            "invalid merged config: keep_awake.battery_floor_percent must be between 0 and 100 "
            "(got 200)");
  EXPECT_TRUE(
      Error("set_config", R"({"sensitivity":"high"})").starts_with("invalid merged config: "));
  // The prefix tells the stages apart: data that is not an object fails before merging, while a
  // bad value inside an object fails as part of the merged configuration.
  EXPECT_TRUE(Error("set_config", "[1,2]").starts_with("invalid config data: "));
  EXPECT_EQ(Error("set_config"), "missing data");
  EXPECT_EQ(SavedFile(), before);  // nothing saved by a failure
}

// The alarm loudness settings go through set_config like any other, stay when other
// settings change, are checked, and are left alone by profiles.
TEST_F(EngineHandlerTest, AlarmLoudnessSettingsThroughTheProtocol) {
  json r = Data("set_config", R"({"actions":{"sound":{"override_mute":true}}})");
  // volume_percent is missing here because it is still at its default of 100; after the next patch
  // sets it to 70 it is saved and returned.
  EXPECT_EQ(r["actions"]["sound"],
            json::parse(R"({"enabled":false,"file":"","override_mute":true})"));
  EXPECT_TRUE(live_->Get().Actions.Sound.OverrideMute);
  EXPECT_EQ(live_->Get().Actions.Sound.VolumePercent, 100);

  r = Data("set_config", R"({"actions":{"sound":{"volume_percent":70}},"cooldown_ms":3000})");
  EXPECT_EQ(r["actions"]["sound"]["override_mute"], true);
  EXPECT_EQ(SavedFile()["actions"]["sound"]["volume_percent"], 70);
  // Leaves out "actions" altogether, to show that the saved volume survives an unrelated change.
  r = Data("set_config", R"({"cooldown_ms":4000})");
  EXPECT_EQ(r["actions"]["sound"]["volume_percent"], 70);

  json before = SavedFile();
  EXPECT_EQ(
      Error("set_config", R"({"actions":{"sound":{"volume_percent":150}}})"),
      "invalid merged config: actions.sound.volume_percent must be between 0 and 100 (got 150)");
  EXPECT_EQ(SavedFile(), before);

  Data("apply_profile", R"({"profile":"paranoid"})");
  // Compares against the snapshot from before the profile was applied, so both the volume and
  // override_mute must come through unchanged.
  EXPECT_EQ(Data("get_config")["actions"]["sound"], before["actions"]["sound"]);
}

TEST_F(EngineHandlerTest, ApplyProfile) {
  config::Config start = config::DefaultConfig();
  // Set before the profile is applied, so that a profile which turned this setting back on would
  // show in the reply.
  start.OnlyWhenLocked = false;
  ASSERT_TRUE(config::Store().Save(start));
  // Brings live_ in line with the file just saved, so the command starts from the same settings in
  // both places.
  ASSERT_TRUE(live_->Reload());
  json r = Data("apply_profile", R"({"profile":"tranquil"})");
  EXPECT_EQ(r["profile"], "tranquil");
  EXPECT_EQ(r["config"]["sensitivity"], 0.15);
  EXPECT_EQ(r["config"]["cooldown_ms"], 3000);
  EXPECT_EQ(r["config"]["only_when_locked"], false);
  EXPECT_EQ(r["config"]["triggers"]["usb"]["enabled"], false);
  EXPECT_EQ(r["config"]["triggers"]["login_audit"]["enabled"], false);
  EXPECT_EQ(live_->Get().Profile, "tranquil");
  // Profile names are matched with case, and the error lists the accepted ones.
  EXPECT_EQ(Error("apply_profile", R"({"profile":"Travel"})"),
            "unknown profile: Travel (available: default, tranquil, travel, paranoid)");
  EXPECT_EQ(Error("apply_profile"), "missing data");
  EXPECT_TRUE(Error("apply_profile", R"({"profile":1})").starts_with("invalid data: "));
  // The three failed calls above left the applied profile in place.
  EXPECT_EQ(Data("get_config")["profile"], "tranquil");

  // Profiles leave the keep-awake settings alone.
  Data("set_config", R"({"keep_awake":{"enabled":true,"max_minutes":30}})");
  Data("apply_profile", R"({"profile":"paranoid"})");
  EXPECT_TRUE(live_->Get().KeepAwake.Enabled);
  EXPECT_EQ(live_->Get().KeepAwake.MaxMinutes, 30);
}

// Data of the wrong shape names the record it was decoded into, as the configuration's
// errors do.
TEST_F(EngineHandlerTest, DecodeErrorsNameTheRecord) {
  // The message depends on where the mismatch lies. Data that is wrong as a whole is named by its
  // kind, so 5 gives "number"; a wrong field is named with its path, and a number there also with
  // its text, so {"profile":1} gives "number 1".
  struct Case {
    std::string cmd, data, want;
  } cases[] = {
      {"apply_profile", "5",
       "invalid data: json: cannot unmarshal number into Go value of type ApplyProfileData"},
      {"apply_profile", R"({"profile":1})",
       "invalid data: json: cannot unmarshal number 1 into Go struct field "
       "ApplyProfileData.profile of type string"},
      {"acknowledge_incident", R"(["inc-1"])",
       "invalid data: json: cannot unmarshal array into Go value of type "
       "AcknowledgeIncidentData"},
      {"acknowledge_incident", R"({"incident_id":true})",
       "invalid data: json: cannot unmarshal bool into Go struct field "
       "AcknowledgeIncidentData.incident_id of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.cmd, c.data), c.want) << c.cmd << " " << c.data;
}

// The target is changed in place. Inside "a", "b" survives while the array [1,2] becomes [3]
// instead of being joined with it. "d" goes from object to number and "f" from number to object,
// and the null for "h" is stored as a value.
TEST(DeepMerge, ObjectsMergeEverythingElseReplaces) {
  json target = json::parse(R"({"a":{"b":1,"c":[1,2]},"d":{"e":1},"f":2})");
  config::deepMerge(target, json::parse(R"({"a":{"c":[3]},"d":5,"f":{"g":1},"h":null})"));
  EXPECT_EQ(target, json::parse(R"({"a":{"b":1,"c":[3]},"d":5,"f":{"g":1},"h":null})"));
}

}  // namespace
