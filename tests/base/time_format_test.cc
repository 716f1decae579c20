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

// A time point holds nanoseconds in 64 bits on this host: about 1677-09-21 to
// 2262-04-11. Anything outside does not parse, instead of wrapping into a time inside.
TEST(TimeFormat, YearsTheClockCannotHoldDoNotParse) {
  if (std::chrono::duration_cast<std::chrono::seconds>(base::TimePoint::duration::max()).count() >
      int64_t{1} << 40) {
    GTEST_SKIP() << "this clock holds every four-digit year";
  }
  for (const char* far : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2262-04-11T23:47:17Z",
                          "2262-04-11T00:00:00-23:59", "1677-09-21T00:12:43Z"}) {
    EXPECT_FALSE(base::ParseRFC3339(far)) << far;
  }
  auto latest = base::ParseRFC3339("2262-04-11T23:47:15.999999999Z");
  ASSERT_TRUE(latest);
  EXPECT_EQ(base::FormatUTCSeconds(*latest), "2262-04-11T23:47:15Z");
  auto earliest = base::ParseRFC3339("1677-09-21T00:12:45Z");
  ASSERT_TRUE(earliest);
  EXPECT_EQ(base::FormatUTCSeconds(*earliest), "1677-09-21T00:12:45Z");
}

}  // namespace
