/*
 * Runs the volume getter and setter against two fake programs that log their arguments and print a
 * prepared answer. The test checks both the parsed result and the exact command, as root for the
 * console user and as an ordinary process.
 */
#include "platform/darwin/output_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform {
namespace {

const ConsoleUserInfo kNobodyUser{"nobody", 65534, 65534};

// The macOS control runs osascript for the console user; fake launchctl and osascript
// on PATH record each call and answer as osascript would.
TEST(OutputVolumeTest, DarwinAsksOsascriptAsTheConsoleUser) {
  SKIP_ON_MACOS("fake launchctl and osascript on a temporary PATH");
  testutil::TempDir dir;
  const std::string log = dir.Join("calls");
  const std::string answer = dir.Join("answer");
  // Each argument on its own line, then a separator.
  const std::string record =
      "PATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + log +
      "\necho --- >> " + log + "\n";
  // The scripts set their own PATH because the test's PATH holds only these two, and `cat` would
  // not be found. The fake launchctl logs the osascript command without running it, so a root call
  // leaves one record.
  testutil::WriteScript(dir.Join("bin/launchctl"), record + "cat " + answer + "\n");
  testutil::WriteScript(dir.Join("bin/osascript"), record + "cat " + answer + "\n");
  testutil::ScopedEnv path("PATH", dir.Join("bin"));
  // Emptying the log after reading it keeps one call's record out of the next check.
  auto calls = [&] {
    std::string t = testutil::ReadFile(log);
    testutil::WriteFile(log, "");
    return t;
  };

  struct Case {
    std::string answer;
    std::optional<OutputVolume> want;
  } reads[] = {
      {"35 true\n", OutputVolume{{0.35}, true}},
      {"100 false\n", OutputVolume{{1.0}, false}},
      {"missing value false\n", std::nullopt},  // a device without a volume control
      {"", std::nullopt},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.answer);
    testutil::WriteFile(answer, c.answer);
    auto got = DarwinGetOutputVolume(true, kNobodyUser);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (c.answer.starts_with("missing value")) {
      EXPECT_TRUE(!got && got.error().Is(kNoVolumeControl));
    }
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    std::string seen = calls();
    EXPECT_TRUE(seen.starts_with("asuser\n65534\nsudo\n-u\nnobody\nosascript\n-e\n")) << seen;
    EXPECT_NE(seen.find("get volume settings"), std::string::npos);
  }

  testutil::WriteFile(answer, "");
  // Without root, osascript runs directly. 0.8 becomes 80, and the two-line script is one
  // argument.
  ASSERT_TRUE(DarwinSetOutputVolume(false, std::nullopt, {{0.8}, false}));
  EXPECT_EQ(calls(), "-e\nset volume output volume 80\nset volume output muted false\n---\n");
  ASSERT_TRUE(DarwinSetOutputVolume(true, kNobodyUser, {{0.1}, true}));
  EXPECT_EQ(calls(),
            "asuser\n65534\nsudo\n-u\nnobody\nosascript\n-e\n"
            "set volume output volume 10\nset volume output muted true\n---\n");

  // Root without a console user must fail before any program starts, hence the empty log.
  EXPECT_FALSE(DarwinGetOutputVolume(true, std::nullopt));
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace platform
