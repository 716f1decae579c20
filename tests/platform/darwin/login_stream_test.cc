/*
 * Covers both halves of the macOS failed-login watch: the `log` command the host hands out, and
 * the matcher that turns one line of its output into the name of the process that refused a login.
 * The matcher is fed hand-built ndjson lines, so its cases need no running log. A match takes two
 * things at once: the failure phrase in the message, in any letter case, and an image path that is
 * the system's own copy of one of three programs. Other lines in the table, malformed JSON
 * included, must give nullopt.
 */
#include "platform/darwin/login_stream.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/darwin/host.h"
#include "platform/host.h"
#include "support/test_util.h"

namespace platform {
namespace {

// `process` is the return value wanted from the matcher, where nullopt means the line must be
// ignored. `name` serves only to label a failure.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> process;
};

// Compares the whole argument vector, so order counts as well as content. The predicate is a
// single element and its inner quotes belong to the predicate language, not to a shell. Its `[c]`
// ignores case, which the matcher has to mirror. A null framework table is enough to build the
// stream.
TEST(DarwinLoginStream, RunsTheUnifiedLogWithItsFilter) {
  LoginStream s = DarwinHost(nullptr).FailedLoginStream();
  EXPECT_EQ(s.program, "log");
  EXPECT_EQ(
      s.args,
      (std::vector<std::string>{
          "stream", "--predicate",
          R"((process == "loginwindow" OR process == "SecurityAgent" OR process == "authd") AND eventMessage contains[c] "failed to authenticate")",
          "--style", "ndjson"}));
}

// A line as `log stream --style ndjson` writes it: the process only as an image path
// (slashes escaped), never a "process" member.
std::string NdjsonLine(std::string_view imagePath, std::string_view message) {
  // Both values are pasted in without JSON escaping: callers pass paths with slashes already
  // written as `\/`, and a quote in the message would break the line. The fixed part also holds
  // `senderImagePath`, another system path, so the matching cases fail if the matcher reads that
  // member instead of `processImagePath`.
  return R"({"traceID":4503599627370500,"eventMessage":")" + std::string(message) +
         R"(","eventType":"logEvent","source":null,"formatString":"%{public}s","activityIdentifier":0,"subsystem":"com.apple.login","category":"Authentication","threadID":9021,"senderImageUUID":"0A7F5B3C-0000-4000-8000-00000000AB12","backtrace":{"frames":[{"imageOffset":123456,"imageUUID":"0A7F5B3C-0000-4000-8000-00000000AB12"}]},"bootUUID":"","processImagePath":")" +
         std::string(imagePath) +
         R"(","timestamp":"2026-12-14 08:00:00.123456+0100","senderImagePath":"\/System\/Library\/PrivateFrameworks\/login.framework\/Versions\/A\/login","machTimestamp":1234567890,"messageType":"Error","processImageUUID":"0A7F5B3C-0000-4000-8000-00000000AB13","processID":402,"senderProgramCounter":123456,"parentActivityIdentifier":0,"timezoneName":""})";
}

// In a raw string `\/` stays two characters, and JSON parsing makes it a plain slash, so the
// matcher compares against `/System/Library/CoreServices/...`.
constexpr std::string_view kLoginWindowPath =
    R"(\/System\/Library\/CoreServices\/loginwindow.app\/Contents\/MacOS\/loginwindow)";
constexpr std::string_view kSecurityAgentPath =
    R"(\/System\/Library\/Frameworks\/Security.framework\/Versions\/A\/MachServices\/SecurityAgent.bundle\/Contents\/MacOS\/SecurityAgent)";
// The "another framework" case differs from this path only in `PrivateFrameworks`, which shows
// that a system prefix and the right file name are not enough.
constexpr std::string_view kAuthdPath =
    R"(\/System\/Library\/Frameworks\/Security.framework\/Versions\/A\/XPCServices\/authd.xpc\/Contents\/MacOS\/authd)";

// Many rejected cases are one step away from a match. The truncated line keeps its first 200
// characters: the whole message is there, but the text breaks off inside `category`, before the
// image path and the closing brace. The leading-space line would still parse as JSON, so its
// nullopt shows that a line has to begin with the object itself.
TEST(DarwinMatchLoginLine, MatchesFailedAuthenticationOfTheSystemsOwnCheckers) {
  const LineCase cases[] = {
      {"header", "Filtering the log data using \"process == \\\"loginwindow\\\"\"", std::nullopt},
      {"empty", "", std::nullopt},
      {"login window, named by its image path",
       NdjsonLine(kLoginWindowPath, "Failed to authenticate user <private> (error: 9)."),
       "loginwindow"},
      {"security agent, message in any case",
       NdjsonLine(kSecurityAgentPath, "FAILED TO AUTHENTICATE user"), "SecurityAgent"},
      // The lock screen's password check since macOS 11, phrased in lower case.
      {"authd at the lock screen",
       NdjsonLine(kAuthdPath,
                  "user <private> failed to authenticate for right 'system.login.screensaver'"),
       "authd"},
      {"authd, other message", NdjsonLine(kAuthdPath, "Succeeded authorizing right"), std::nullopt},
      // Anyone can run a program of that name; only the system's own copies count.
      {"a loginwindow of a user's",
       NdjsonLine(R"(\/Users\/amy\/loginwindow)", "failed to authenticate"), std::nullopt},
      {"a SecurityAgent of a user's",
       NdjsonLine(R"(\/Users\/amy\/SecurityAgent.bundle\/Contents\/MacOS\/SecurityAgent)",
                  "Failed to authenticate"),
       std::nullopt},
      {"an authd of a user's",
       NdjsonLine(R"(\/tmp\/authd.xpc\/Contents\/MacOS\/authd)", "failed to authenticate"),
       std::nullopt},
      {"authd beside the system's under another framework",
       NdjsonLine(
           R"(\/System\/Library\/PrivateFrameworks\/Security.framework\/Versions\/A\/XPCServices\/authd.xpc\/Contents\/MacOS\/authd)",
           "failed to authenticate"),
       std::nullopt},
      {"bare image name", NdjsonLine("loginwindow", "failed to authenticate"), std::nullopt},
      {"a path that climbs out of the system volume",
       NdjsonLine(R"(\/System\/Library\/..\/..\/tmp\/loginwindow)", "failed to authenticate"),
       std::nullopt},
      {"the system's path in another case",
       NdjsonLine(
           R"(\/system\/library\/CoreServices\/loginwindow.app\/Contents\/MacOS\/loginwindow)",
           "failed to authenticate"),
       std::nullopt},
      {"other process", NdjsonLine(R"(\/usr\/sbin\/sshd)", "Failed to authenticate user"),
       std::nullopt},
      {"process only in a directory name",
       NdjsonLine(R"(\/System\/loginwindow.app\/Contents\/MacOS\/helper)",
                  "Failed to authenticate"),
       std::nullopt},
      {"image path ends in a slash", NdjsonLine(R"(\/x\/loginwindow\/)", "Failed to authenticate"),
       std::nullopt},
      {"other message", NdjsonLine(kLoginWindowPath, "Authenticated user"), std::nullopt},
      {"a process member does not vouch for the image",
       R"({"eventMessage":"Failed to authenticate","process":"SecurityAgent","processImagePath":"\/usr\/sbin\/sshd"})",
       std::nullopt},
      {"no process at all", R"({"eventMessage":"Failed to authenticate","processID":402})",
       std::nullopt},
      {"missing message",
       R"({"processImagePath":"\/System\/Library\/CoreServices\/loginwindow.app\/Contents\/MacOS\/loginwindow"})",
       std::nullopt},
      {"non-string member", R"({"eventMessage":"Failed to authenticate","processImagePath":7})",
       std::nullopt},
      {"truncated", NdjsonLine(kLoginWindowPath, "Failed to authenticate").substr(0, 200),
       std::nullopt},
      {"leading space",
       std::string(" ").append(NdjsonLine(kLoginWindowPath, "Failed to authenticate")),
       std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DarwinMatchLoginLine(c.line), c.process);
  }
}

}  // namespace
}  // namespace platform
