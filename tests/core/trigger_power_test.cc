/*
 * Feeds PowerTrigger a fixed list of power answers through a fake host and compares the events and
 * log lines that result. The first answer is taken at start and each later one by a poll, with the
 * fake clock moving two seconds per poll. Leaving AC raises an event and a log line, while coming
 * back to AC is only logged. The cases of the table share one test body; a separate test stops the
 * trigger before its first poll.
 */
#include "core/trigger_power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "support/fake_host.h"
#include "support/test_util.h"
#include "support/trigger_runner.h"

namespace core {
namespace {

using std::chrono::seconds;
using testutil::AnswerSequence;

struct PowerCase {
  const char* name;
  // 1 is AC, 0 is battery and -1 is unknown, which the trigger treats like battery.
  std::vector<int> answers;           // first at start, then one per poll
  std::vector<int> disconnect_polls;  // polls (from 1) that emit "power_disconnect"
  std::vector<std::string> logs;      // in order
};

class PowerTriggerTest : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerTriggerTest, EmitsOnlyWhenLeavingAC) {
  const PowerCase& c = GetParam();
  testutil::LogCapture logs;
  base::FakeClock clock;
  const TimePoint t0 = clock.Now();
  auto answers = std::make_shared<AnswerSequence>(c.answers);
  testutil::FakeHost host;
  host.PowerSourceAnswer = [answers] { return (*answers)(); };
  PowerTrigger trigger(host, clock);
  EXPECT_EQ(trigger.Name(), "power");

  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  // Starts at 1 because the start has already used answers[0]: five answers make four polls.
  for (size_t i = 1; i < c.answers.size(); ++i) ASSERT_TRUE(run.Poll()) << "poll " << i;
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());
  // Each answer must be asked for exactly once, so a poll that queried the host twice would fail
  // here.
  EXPECT_EQ(answers->calls(), c.answers.size());

  std::vector<Event> events = run.Events();
  ASSERT_EQ(events.size(), c.disconnect_polls.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Type, "power_disconnect");
    EXPECT_EQ(events[i].Severity, "high");
    EXPECT_EQ(events[i].Amplitude, 0);
    // Poll p happens 2 * p seconds after the start, so a disconnect at poll 4 is stamped t0 + 8 s.
    EXPECT_EQ(testutil::SinceEpoch(events[i].Timestamp),
              testutil::SinceEpoch(t0 + seconds(2 * c.disconnect_polls[i])));
    // The source reads battery even where the answer was -1.
    EXPECT_EQ(events[i].Details, (std::map<std::string, std::string>{{"source", "battery"}}));
  }

  EXPECT_EQ(testutil::LogRecords(logs), c.logs);
}

// In the second case, 0, 0, 1, 1, 0, poll 1 changes nothing, poll 2 logs the plug, poll 3 changes
// nothing and poll 4 raises the one event. Starting off AC raises none by itself.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PowerTriggerTest,
    testing::Values(PowerCase{"UnplugThenReplug",
                              {1, 0, 1},
                              {1},
                              {"INFO power trigger started on_ac=true", "INFO charger disconnected",
                               "INFO charger connected"}},
                    PowerCase{"StartedOnBatteryWaitsForAPlug",
                              {0, 0, 1, 1, 0},
                              {4},
                              {"INFO power trigger started on_ac=false", "INFO charger connected",
                               "INFO charger disconnected"}},
                    // Losing track of the supply while on AC is treated as an unplug.
                    PowerCase{"UnknownWhileOnACCountsAsUnplug",
                              {1, -1, 1},
                              {1},
                              {"INFO power trigger started on_ac=true", "INFO charger disconnected",
                               "INFO charger connected"}},
                    PowerCase{"UnknownAtStartIsNotAC",
                              {-1, -1, 1, 0},
                              {3},
                              {"INFO power trigger started on_ac=false", "INFO charger connected",
                               "INFO charger disconnected"}}),
    [](const testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

TEST(PowerTrigger, StopDuringTheFirstWaitReturnsWithoutPolling) {
  testutil::LogCapture logs;
  base::FakeClock clock;
  auto answers = std::make_shared<AnswerSequence>(std::vector<int>{1});
  testutil::FakeHost host;
  host.PowerSourceAnswer = [answers] { return (*answers)(); };
  PowerTrigger trigger(host, clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  // Waits until the trigger is in its first sleep, so that the stop interrupts the wait and not
  // the start. The call count of 1 then shows that no poll followed.
  ASSERT_TRUE(run.AwaitSleep(1));
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(answers->calls(), 1u);
  EXPECT_TRUE(run.Events().empty());
}

}  // namespace
}  // namespace core
