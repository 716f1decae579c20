#include "base/time_format.h"

#include <gtest/gtest.h>

#include <ratio>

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
      EXPECT_EQ(base::FormatRFC3339Nano(*t + duration_cast<base::TimePoint::duration>(nanoseconds(1))),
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

}  // namespace
