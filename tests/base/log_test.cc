/*
 * Checks the two text forms of a log record against a fixed time, then the level filter and line
 * integrity through LogCapture, which collects what the global log functions write.
 */
#include "base/log.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/regex.h"
#include "support/test_util.h"

namespace {

using base::log::Attr;
using base::log::Level;

// The time goes through mktime as local time, so the wanted clock reading is the same in any zone;
// tm_isdst of -1 lets the library work out daylight saving.
std::string Format(Level l, std::string_view msg, std::initializer_list<Attr> attrs, bool verbose) {
  // 2026-01-02 03:04:05.678 local time
  std::tm tm{};
  // Years count from 1900 and months from 0, so 126 and 0 mean January 2026.
  tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto t =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(678);
  return base::log::FormatRecord(l, msg, {attrs.begin(), attrs.size()}, verbose, t);
}

TEST(Log, DefaultForm) {
  EXPECT_EQ(Format(Level::kInfo, "watching",
                   {{"sensitivity", 0.05},
                    {"cooldown", std::chrono::seconds(2)},
                    {"wait", std::chrono::milliseconds(500)},
                    {"locked", true},
                    {"n", 3}},
                   false),
            "2026/01/02 03:04:05 INFO watching sensitivity=0.05 cooldown=2s wait=500ms "
            "locked=true n=3\n");
  // A value is quoted when it is empty or holds a space, an equals sign, a tab or a quote; the
  // last two are also escaped.
  EXPECT_EQ(Format(Level::kWarn, "action failed",
                   {{"error", base::Error("exit status 1")},
                    {"name", ""},
                    {"q", "a=b"},
                    {"t", "tab\there"},
                    {"quote", "say \"hi\""}},
                   false),
            "2026/01/02 03:04:05 WARN action failed error=\"exit status 1\" name=\"\" q=\"a=b\" "
            "t=\"tab\\there\" quote=\"say \\\"hi\\\"\"\n");
}

TEST(Log, VerboseForm) {
  std::string line = Format(Level::kDebug, "poll done", {{"path", "/a b"}}, true);
  // The offset depends on the host's zone, so the pattern takes Z or a signed one.
  EXPECT_TRUE(testutil::RegexMatch(
      line,
      R"(time=2026-01-02T03:04:05\.678(Z|[+-]\d\d:\d\d) level=DEBUG msg="poll done" path="/a b"\n)"))
      << line;
  EXPECT_NE(Format(Level::kError, "x", {}, true).find("level=ERROR msg=x\n"), std::string::npos);
}

TEST(Log, DebugOnlyInVerboseMode) {
  testutil::LogCapture quiet(false);
  base::log::Debug("hidden");
  base::log::Info("shown");
  EXPECT_FALSE(quiet.Has({"hidden"}));
  EXPECT_TRUE(quiet.Has({"INFO shown"}));
}

TEST(Log, ConcurrentRecordsStayWholeLines) {
  testutil::LogCapture cap;
  {
    // Leaving this scope joins the threads, so all 4 times 200 records are in before the capture
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) base::log::Info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    EXPECT_EQ(l.back(), '\n');
  }
}

}  // namespace
