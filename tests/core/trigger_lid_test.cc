#include "core/trigger_lid.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "platform/host_texts.h"
#include "support/fake_host.h"
#include "support/test_util.h"
#include "support/trigger_runner.h"

namespace core {
namespace {

using std::chrono::seconds;
using testutil::AnswerSequence;

struct LidCase {
  const char* name;
  std::vector<int> answers;  // first at start, then one per poll
  // (poll from 1, event type) in order.
  std::vector<std::pair<int, std::string>> events;
  std::vector<std::string> logs;
};

class LidTriggerTest : public testing::TestWithParam<LidCase> {};

TEST_P(LidTriggerTest, EmitsOnEachChange) {
  const LidCase& c = GetParam();
  testutil::LogCapture logs;
  base::FakeClock clock;
  const TimePoint t0 = clock.Now();
  auto answers = std::make_shared<AnswerSequence>(c.answers);
  testutil::FakeHost host;
  host.ClamshellAnswer = [answers] { return (*answers)(); };
  LidTrigger trigger(host, clock);
  EXPECT_EQ(trigger.Name(), "lid");

  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  for (size_t i = 1; i < c.answers.size(); ++i) ASSERT_TRUE(run.Poll()) << "poll " << i;
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());

  std::vector<Event> events = run.Events();
  ASSERT_EQ(events.size(), c.events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Type, c.events[i].second);
    EXPECT_EQ(events[i].Severity, "moderate");
    EXPECT_EQ(events[i].Amplitude, 0);
    EXPECT_EQ(testutil::SinceEpoch(events[i].Timestamp),
              testutil::SinceEpoch(t0 + seconds(2 * c.events[i].first)));
    EXPECT_FALSE(events[i].Details.has_value());
  }
  EXPECT_EQ(testutil::LogRecords(logs), c.logs);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LidTriggerTest,
    testing::Values(LidCase{"CloseThenOpen",
                            {0, 0, 1, 1, 0},
                            {{2, "lid_close"}, {4, "lid_open"}},
                            {"INFO lid trigger started closed=false", "INFO lid closed",
                             "INFO lid opened"}},
                    // An unknown answer neither changes the state nor counts as open or closed.
                    LidCase{"UnknownAnswersAreSkipped",
                            {1, -1, 1, -1, 0, -1, 0},
                            {{4, "lid_open"}},
                            {"INFO lid trigger started closed=true", "INFO lid opened"}}),
    [](const testing::TestParamInfo<LidCase>& info) { return info.param.name; });

// Where the host reports lid changes, the trigger follows them and does not poll. A
// close that slept the machine before it could be seen is raised on wake, before the
// lid read then; a close already seen is not raised twice.
TEST(LidTrigger, FollowsTheHostsNoticesIncludingACloseMissedBySleep) {
  using Notice = platform::Host::LidNotice;
  testutil::LogCapture logs;
  base::FakeClock clock;
  testutil::FakeHost host;
  host.ClamshellAnswer = [] { return 0; };
  const std::vector<Notice> notices = {
      {.closed = 1, .slept_on_close = false},   // seen before the sleep: close
      {.closed = 0, .slept_on_close = true},    // woke: that close is known; open
      {.closed = 0, .slept_on_close = true},    // woke, the close unseen: close, open
      {.closed = -1, .slept_on_close = false},  // unreadable: nothing
      {.closed = 0, .slept_on_close = false},   // no change: nothing
      {.closed = 1, .slept_on_close = false},   // close
      {.closed = -1, .slept_on_close = true},   // woke, lid unreadable: already closed
  };
  host.LidWatchAnswer = [&](std::stop_token st, const std::function<void(Notice)>& onNotice) {
    for (const Notice& n : notices) onNotice(n);
    base::WaitForStop(st);
    return true;
  };
  LidTrigger trigger(host, clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());

  std::vector<std::string> types;
  for (const Event& e : run.Events()) {
    types.push_back(e.Type);
    EXPECT_EQ(e.Severity, "moderate");
    EXPECT_FALSE(e.Details.has_value());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"lid_close", "lid_open", "lid_close", "lid_open",
                                             "lid_close"}));
  EXPECT_TRUE(clock.Sleeps().empty()) << "no polling while notices come";
  EXPECT_EQ(testutil::LogRecords(logs),
            (std::vector<std::string>{"INFO lid trigger started closed=false", "INFO lid closed",
                                      "INFO lid opened", "INFO lid closed", "INFO lid opened",
                                      "INFO lid closed"}));
}

TEST(LidTrigger, NoLidAtStartIdlesUntilStop) {
  testutil::LogCapture logs;
  base::FakeClock clock;
  // A lid that becomes readable later is still never asked about again.
  auto answers = std::make_shared<AnswerSequence>(std::vector<int>{-1, 1, 0});
  testutil::FakeHost host;
  host.ClamshellAnswer = [answers] { return (*answers)(); };
  LidTrigger trigger(host, clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);

  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (logs.Lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock.Advance(seconds(60));
  auto status = run.Stop();

  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(answers->calls(), 1u);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(run.Events().empty());
  const std::string machine = platform::Host::Default().Kind() == platform::HostKind::kDarwin
                                  ? "desktop Mac"
                                  : "desktop machine";
  EXPECT_EQ(testutil::LogRecords(logs),
            std::vector<std::string>{"WARN clamshell state unavailable (" + machine +
                                     "?), lid trigger disabled"});
}

}  // namespace
}  // namespace core
