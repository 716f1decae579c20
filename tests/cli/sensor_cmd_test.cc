#include <gtest/gtest.h>

#include "cli/commands.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace cli {
namespace {

// Without root nothing is started: no reader, no ring, not a line logged.
TEST(SensorCommand, RefusesToRunWithoutRoot) {
  testutil::LogCapture log;
  int readersMade = 0;
  testutil::FakeHost host;
  host.SetRoot(false);
  host.ReaderAnswer = [&readersMade]() -> std::unique_ptr<sensor::Reader> {
    ++readersMade;
    return nullptr;
  };
  base::Status st = RunSensor(std::stop_token{}, {.Host = &host});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "sensor requires root, this command is started automatically by the app");
  EXPECT_EQ(readersMade, 0);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

}  // namespace
}  // namespace cli
