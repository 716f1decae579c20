/*
 * Pins the exact text of the terminal's amplitude bar and live reading line, and of the log
 * records written for motion and trigger events.
 */
#include "cli/terminal_output.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

// Repeats a whole string because a block glyph takes several bytes in UTF-8, so the std::string
// fill constructor cannot build the bar.
std::string Cells(const std::string& full, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += full;
  return s;
}

TEST(AmplitudeBar, ColoursAndCells) {
  struct Case {
    double amp;
    const char* colour;
    // Partial cells are dropped: 0.19 of 30 is 5.7, giving 5. Amplitudes above the maximum fill
    // all 30, so the unfilled count never goes negative.
    int filled;
  } cases[] = {{0, "\x1b[32m", 0},    {0.19, "\x1b[32m", 5}, {0.2, "\x1b[33m", 6},
               {0.5, "\x1b[31m", 15}, {1.0, "\x1b[31m", 30}, {2.5, "\x1b[31m", 30}};
  for (const auto& c : cases) {
    EXPECT_EQ(cli::amplitudeBar(30, c.amp, 1.0), std::string(c.colour) + "[" +
                                                     Cells("\u2588", c.filled) +
                                                     Cells("\u2591", 30 - c.filled) + "]\x1b[0m")
        << c.amp;
  }
}

TEST(LiveLine, Format) {
  EXPECT_TRUE(cli::LiveLine({0.0123, -0.5, 1, 1.1234})
                  .starts_with("X: +0.012g  Y: -0.500g  Z: +1.000g  |  amp: 1.123g  \x1b[31m["));
}

TEST(LogEvent, MotionAndTriggerRecords) {
  testutil::LogCapture log;
  cli::logEvent({std::chrono::system_clock::now(), "", 0.0523, "low", std::nullopt});
  cli::logEvent(
      {std::chrono::system_clock::now(), "usb_connect", 0, "moderate",
       std::map<std::string, std::string>{{"vendor_id", "0x05ac"}, {"device_name", "Key"}}});
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO motion detected severity=low amplitude=0.0523g time="),
            std::string::npos);
  // Severity is followed directly by time: a trigger record carries no amplitude.
  EXPECT_NE(lines[1].find("INFO trigger event type=usb_connect severity=moderate time="),
            std::string::npos);
  // std::map iterates in key order, so device_name comes before vendor_id although it was inserted
  // second.
  EXPECT_NE(lines[1].find(" details=\"map[device_name:Key vendor_id:0x05ac]\"\n"),
            std::string::npos);
}

}  // namespace
