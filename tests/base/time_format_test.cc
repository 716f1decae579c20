#include "base/time_format.h"

#include <ratio>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

using namespace std::chrono;

TEST(TimeFormat, UTCSecondsFromAnyZone) {
  // 14:34:56 in Berlin (one hour east of UTC in winter) is 13:34:56Z.
  auto t = base::ParseRFC3339("2026-03-01T14:34:56.75+01:00");
  ASSERT_TRUE(t);
  {
    testutil::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    EXPECT_EQ(base::FormatUTCSeconds(*t), "2026-03-01T13:34:56Z");
    EXPECT_EQ(base::FormatRFC3339Nano(*t), "2026-03-01T14:34:56.75+01:00");
  }
  {
    testutil::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(base::FormatRFC3339Nano(*t), "2026-03-01T13:34:56.75Z");
    EXPECT_EQ(base::FormatRFC3339Nano(*t + microseconds(1)), "2026-03-01T13:34:56.750001Z");
    // macOS's system clock counts microseconds; Linux's counts nanoseconds.
    if constexpr (std::ratio_equal_v<base::TimePoint::period, std::nano>) {
      EXPECT_EQ(
          base::FormatRFC3339Nano(*t + duration_cast<base::TimePoint::duration>(nanoseconds(1))),
          "2026-03-01T13:34:56.750000001Z");
    }
    EXPECT_EQ(base::FormatRFC3339Nano(base::TimePoint(seconds(0))), "1970-01-01T00:00:00Z");
  }
  tzset();
}

TEST(TimeFormat, ParseRejectsWhatIsNotRFC3339) {
  for (const char* bad : {"yesterday", "2026-03-01", "2026-03-01T13:34:56", "2026-13-01T00:00:00Z",
                          "2026-03-01T13:34:56.Z", "2026-03-01T13:34:56Zjunk"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
  EXPECT_EQ(base::ParseRFC3339("1970-01-02T00:00:00Z")->time_since_epoch(), hours(24));
}

// RFC 3339 dates name real days, and offsets stay within a day. A date past the end of
// its month must not roll over into the next, nor an offset of 24 hours shift a day.
TEST(TimeFormat, ParseChecksTheCalendarAndTheOffset) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: does not parse
  } cases[] = {
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-02-30T00:00:00Z", nullptr},
      {"2100-02-29T00:00:00Z", nullptr},  // a century year that is not a leap year
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2025-04-31T00:00:00Z", nullptr},
      {"2025-06-31T00:00:00Z", nullptr},
      {"2025-09-31T00:00:00Z", nullptr},
      {"2025-11-31T00:00:00Z", nullptr},
      {"2025-12-31T00:00:00Z", "2025-12-31T00:00:00Z"},
      {"2025-01-32T00:00:00Z", nullptr},
      {"2025-01-00T00:00:00Z", nullptr},
      {"2026-03-01T00:00:00+24:00", nullptr},
      {"2026-03-01T00:00:00-24:00", nullptr},
      {"2026-03-01T00:00:00+23:60", nullptr},
      {"2026-03-01T00:00:00+23:59", "2026-02-28T00:01:00Z"},
      {"2026-03-01T00:00:00-23:59", "2026-03-01T23:59:00Z"},
  };
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(base::FormatUTCSeconds(*t), c.utc) << c.text;
    }
  }
}

// A time point holds nanoseconds in 64 bits on this host: 1677-09-21T00:12:43.145224192Z
// to 2262-04-11T23:47:16.854775807Z. A valid time outside gives the nearest end, so that
// a bound in year 9999 still lies after every entry instead of wrapping into a time inside.
TEST(TimeFormat, YearsTheClockCannotHoldGiveItsEnds) {
  if constexpr (!std::ratio_equal_v<base::TimePoint::period, std::nano>) {
    GTEST_SKIP() << "this clock holds every four-digit year";
  }
  const auto kMax = base::TimePoint::max();
  const auto kMin = base::TimePoint::min();
  struct Case {
    const char* text;
    base::TimePoint want;
  } cases[] = {
      {"9999-12-31T23:59:59Z", kMax},
      {"2263-01-01T00:00:00Z", kMax},
      {"2262-04-11T00:00:00-23:59", kMax},
      {"2262-04-11T23:47:16.854775808Z", kMax},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16Z", base::TimePoint(seconds(9'223'372'036))},
      {"0000-01-01T00:00:00Z", kMin},
      {"1677-09-21T00:00:00Z", kMin},
      {"1677-09-21T00:12:44+00:01", kMin},
      {"1677-09-21T00:12:43.145224191Z", kMin},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:44Z", base::TimePoint(seconds(-9'223'372'036))},
  };
  {
    // In UTC: zones of those years keep local mean time, whose offsets have seconds.
    testutil::ScopedEnv tz("TZ", "UTC");
    tzset();
    for (const auto& c : cases) {
      // Compared as counts since the epoch: printing a time point needs floating-point
      // formatting that macOS 13.0's libc++ lacks.
      auto count = [](base::TimePoint p) { return p.time_since_epoch().count(); };
      auto t = base::ParseRFC3339(c.text);
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(count(*t), count(c.want)) << c.text;
      // The ends format as times that parse back to themselves.
      auto again = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
      ASSERT_TRUE(again.has_value()) << c.text;
      EXPECT_EQ(count(*again), count(*t)) << c.text;
    }
  }
  tzset();
}

}  // namespace
