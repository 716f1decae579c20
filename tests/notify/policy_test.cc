// Which broadcasts and which moments become messages.
#include <gtest/gtest.h>

#include "notify/message.h"

namespace {

using notify::Message;
using notify::Policy;
using notify::PolicySettings;
using std::chrono::minutes;
using std::chrono::seconds;

// The opening severity, moderate, is the level that later events must exceed to break the
// throttle.
constexpr const char* kStart =
    R"({"type":"incident_start","incident_id":"inc-1","timestamp":"2026-01-02T03:04:05Z",)"
    R"("triggers":["power_disconnect","usb_connect"],"event_count":2,"window_ms":800,)"
    R"("severity":"moderate"})";
// The end comes 72 s after the start, 03:04:05 to 03:05:17, which agrees with duration_ms 72000.
constexpr const char* kEnd =
    R"({"type":"incident_end","incident_id":"inc-1","timestamp":"2026-01-02T03:05:17Z",)"
    R"("triggers":["power_disconnect","usb_connect"],"event_count":3,"duration_ms":72000,)"
    R"("severity":"moderate","reason":"acknowledged"})";

// Both arguments are pasted into the JSON unescaped, so they must be plain words without quotes or
// backslashes.
std::string Trigger(const char* trigger, const char* severity) {
  return std::string(R"({"type":"trigger_event","timestamp":"2026-01-02T03:04:06Z","trigger":")") +
         trigger + R"(","severity":")" + severity + R"("})";
}
// Unlike Trigger, this line has type "event" and names no trigger.
std::string Motion(const char* severity) {
  return std::string(R"({"type":"event","timestamp":"2026-01-02T03:04:06Z","severity":")") +
         severity + R"("})";
}

// Comparing the whole list checks the number of messages as well as their kinds, so an ASSERT_EQ
// on it also makes indexing the first message valid.
std::vector<std::string> Kinds(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.kind);
  return out;
}

// Time reaches the policy only as arguments, so the tests step through hours without waiting. t0
// must stay declared before policy, because members are initialized in that order and policy is
// built from t0.
struct Fixture {
  Policy::TimePoint t0 = Policy::TimePoint() + std::chrono::hours(1);
  Policy policy{PolicySettings{}, t0};
};

TEST(Policy, IncidentOpensAndClosesWithOneMessageEachCarryingItsFacts) {
  Fixture f;
  f.policy.OnConnected(f.t0);
  auto open = f.policy.OnLine(kStart, f.t0);
  ASSERT_EQ(Kinds(open), std::vector<std::string>{"incident_start"});
  EXPECT_TRUE(open[0].urgent);
  for (const char* fact :
       {"inc-1", "2026-01-02T03:04:05Z", "power_disconnect, usb_connect", "moderate"}) {
    // A fact may stand in either the text or the title. npos is the largest size_t, so two misses
    // add up, wrapping round, to exactly 2 * npos; a hit at position p plus one miss gives p - 1,
    // which differs.
    EXPECT_NE(open[0].text.find(fact) + open[0].title.find(fact), 2 * std::string::npos) << fact;
  }
  EXPECT_EQ(open[0].event, kStart);  // the broadcast itself, as written

  auto closed = f.policy.OnLine(kEnd, f.t0 + seconds(72));
  ASSERT_EQ(Kinds(closed), std::vector<std::string>{"incident_end"});
  EXPECT_NE(closed[0].title.find("acknowledged"), std::string::npos);
  EXPECT_NE(closed[0].text.find("1m 12s"), std::string::npos) << closed[0].text;
  EXPECT_FALSE(closed[0].urgent);
}

// Bursts inside an incident: at most one update a minute, a rise in severity at once.
TEST(Policy, EventsInsideAnIncidentAreThrottledExceptARiseInSeverity) {
  // Each message sent restarts the minute: the one at 20 s keeps 50 s quiet, and 81 s is 61 s
  // later. The rise at 20 s also lifts the level to beat, so "high" at 25 s is silent, while
  // "critical" at 90 s goes out only 9 s after the previous message.
  struct Step {
    int at_s;
    std::string line;
    bool sends;
  } steps[] = {
      {0, kStart, true},
      {1, Motion("low"), false},
      {10, Motion("moderate"), false},                  // not above the incident's moderate
      {20, Trigger("power_disconnect", "high"), true},  // a rise
      {25, Motion("high"), false},
      {50, Motion("low"), false},
      {81, Motion("low"), true},  // a minute after the last message
      {82, Motion("low"), false},
      {90, Trigger("lid", "critical"), true},
      {95, kEnd, true},
      {96, Motion("low"), false},  // outside an incident, every_event off
      {97, Trigger("usb_connect", "low"), false},
  };
  Fixture f;
  f.policy.OnConnected(f.t0);
  for (const auto& s : steps) {
    // One policy runs through all the rows, so each expectation depends on the rows before it.
    auto out = f.policy.OnLine(s.line, f.t0 + seconds(s.at_s));
    EXPECT_EQ(out.size(), s.sends ? 1u : 0u) << "at " << s.at_s << "s: " << s.line;
  }
}

TEST(Policy, EveryEventSendsTriggersOutsideIncidentsOnly) {
  Fixture f;
  f.policy.SetSettings(PolicySettings{.every_event = true}, f.t0);
  f.policy.OnConnected(f.t0);
  EXPECT_EQ(Kinds(f.policy.OnLine(Trigger("usb_connect", "low"), f.t0)),
            std::vector<std::string>{"trigger_event"});
  // Motion is reported under the same kind as a trigger, and at the same instant as the previous
  // message: no minute's wait applies here.
  EXPECT_EQ(Kinds(f.policy.OnLine(Motion("high"), f.t0)),
            std::vector<std::string>{"trigger_event"});
  // Called only to open the incident; one second later its throttle holds back a low trigger even
  // with every_event on.
  f.policy.OnLine(kStart, f.t0);
  EXPECT_TRUE(f.policy.OnLine(Trigger("usb_connect", "low"), f.t0 + seconds(1)).empty());
  // Neither the daemon's status lines nor garbage make messages.
  for (const char* other : {R"({"type":"status","enabled":true,"armed":false})",
                            R"({"id":"x","ok":true})", "not json", "[1]"}) {
    EXPECT_TRUE(f.policy.OnLine(other, f.t0).empty()) << other;
  }
}

TEST(Policy, AbsentDaemonSendsStoppedOnceAfterAMinuteAndGuardingAgainOnReturn) {
  Fixture f;
  f.policy.OnConnected(f.t0);
  f.policy.OnDisconnected(f.t0 + seconds(10));
  // Disconnected at 10 s plus the minute of grace gives 70 s; the tick at exactly that moment
  // already sends.
  EXPECT_EQ(f.policy.NextDeadline(), f.t0 + seconds(70));
  EXPECT_TRUE(f.policy.OnTick(f.t0 + seconds(69)).empty());
  auto stopped = f.policy.OnTick(f.t0 + seconds(70));
  ASSERT_EQ(Kinds(stopped), std::vector<std::string>{"stopped"});
  EXPECT_EQ(stopped[0].title, "Korvalen stopped guarding");
  EXPECT_TRUE(f.policy.OnTick(f.t0 + minutes(10)).empty());
  // With the message sent and no heartbeat set, there is nothing left to wait for.
  EXPECT_EQ(f.policy.NextDeadline(), std::nullopt);
  auto back = f.policy.OnConnected(f.t0 + minutes(11));
  ASSERT_EQ(Kinds(back), std::vector<std::string>{"guarding_again"});
  EXPECT_NE(back[0].title.find("guarding again"), std::string::npos);

  // Back within the minute: nothing at all.
  f.policy.OnDisconnected(f.t0 + minutes(12));
  EXPECT_TRUE(f.policy.OnTick(f.t0 + minutes(12) + seconds(59)).empty());
  EXPECT_TRUE(f.policy.OnConnected(f.t0 + minutes(12) + seconds(59)).empty());
  // Long past the cancelled deadline of 13 minutes, which shows that the reconnection cleared it.
  EXPECT_TRUE(f.policy.OnTick(f.t0 + minutes(20)).empty());
}

TEST(Policy, HeartbeatIsOffByDefaultAndComesEveryIntervalWhileConnected) {
  Fixture f;
  f.policy.OnConnected(f.t0);
  EXPECT_EQ(f.policy.NextDeadline(), std::nullopt);
  EXPECT_TRUE(f.policy.OnTick(f.t0 + std::chrono::hours(5)).empty());

  f.policy.SetSettings(PolicySettings{.heartbeat = minutes(30)}, f.t0);
  // The first interval counts from the time given to SetSettings.
  EXPECT_EQ(f.policy.NextDeadline(), f.t0 + minutes(30));
  EXPECT_TRUE(f.policy.OnTick(f.t0 + minutes(29)).empty());
  EXPECT_EQ(Kinds(f.policy.OnTick(f.t0 + minutes(30))), std::vector<std::string>{"heartbeat"});
  EXPECT_TRUE(f.policy.OnTick(f.t0 + minutes(31)).empty());
  EXPECT_EQ(Kinds(f.policy.OnTick(f.t0 + minutes(60))), std::vector<std::string>{"heartbeat"});
  // No "still guarding" while the daemon is gone.
  f.policy.OnDisconnected(f.t0 + minutes(61));
  // The stop fell due at 62 minutes and a heartbeat would have at 90, so this late tick passes
  // both and must yield only the stop.
  EXPECT_EQ(Kinds(f.policy.OnTick(f.t0 + minutes(95))), std::vector<std::string>{"stopped"});
}

}  // namespace
