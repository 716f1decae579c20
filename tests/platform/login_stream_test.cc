/*
 * Checks the failed-login detection of both systems side by side, using sample log lines and never
 * starting a log program. For each system one test pins the command whose output is to be
 * followed, and table tests run single lines through the matcher, which answers with a process
 * name or nothing. The macOS matcher decides from the line alone, by message and image path. The
 * Linux one also needs to know who is at the console, which the tests supply as a fixed function
 * or, in the last test, through a seat file under a temporary system root.
 */
#include "platform/darwin/login_stream.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/darwin/host.h"
#include "platform/host.h"
#include "platform/linux/host.h"
#include "platform/linux/login_stream.h"
#include "support/test_util.h"

namespace platform {
namespace {

// Both systems' tables share this type. In process, nullopt stands for a line that must be
// ignored, while "" stands for a match without a usable name.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> process;
};

// The whole predicate is a single argument, inner quotes and parentheses included, so it must not
// be split at its spaces. Its contains[c] ignores letter case, which agrees with the matcher
// accepting "FAILED TO AUTHENTICATE" below.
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
  // Both arguments are pasted between JSON quotes without escaping. Callers must pass text that is
  // already valid inside a JSON string, with slashes written as \/ and no bare double quotes;
  // otherwise a case would be refused as broken JSON and not for the reason it names.
  return R"({"traceID":4503599627370500,"eventMessage":")" + std::string(message) +
         R"(","eventType":"logEvent","source":null,"formatString":"%{public}s","activityIdentifier":0,"subsystem":"com.apple.login","category":"Authentication","threadID":9021,"senderImageUUID":"0A7F5B3C-0000-4000-8000-00000000AB12","backtrace":{"frames":[{"imageOffset":123456,"imageUUID":"0A7F5B3C-0000-4000-8000-00000000AB12"}]},"bootUUID":"","processImagePath":")" +
         std::string(imagePath) +
         R"(","timestamp":"2026-12-14 08:00:00.123456+0100","senderImagePath":"\/System\/Library\/PrivateFrameworks\/login.framework\/Versions\/A\/login","machTimestamp":1234567890,"messageType":"Error","processImageUUID":"0A7F5B3C-0000-4000-8000-00000000AB13","processID":402,"senderProgramCounter":123456,"parentActivityIdentifier":0,"timezoneName":""})";
}

// The paths are kept in their escaped form, and raw strings preserve the backslashes. Parsing the
// JSON turns each \/ into a plain slash, so the matcher compares ordinary paths.
constexpr std::string_view kLoginWindowPath =
    R"(\/System\/Library\/CoreServices\/loginwindow.app\/Contents\/MacOS\/loginwindow)";
constexpr std::string_view kSecurityAgentPath =
    R"(\/System\/Library\/Frameworks\/Security.framework\/Versions\/A\/MachServices\/SecurityAgent.bundle\/Contents\/MacOS\/SecurityAgent)";
// One case below differs from this path in a single directory, PrivateFrameworks in place of
// Frameworks, and must be refused. A check for the /System/Library prefix and the last path
// component would let it through.
constexpr std::string_view kAuthdPath =
    R"(\/System\/Library\/Frameworks\/Security.framework\/Versions\/A\/XPCServices\/authd.xpc\/Contents\/MacOS\/authd)";

TEST(DarwinMatchLoginLine, MatchesFailedAuthenticationOfTheSystemsOwnCheckers) {
  // A match needs both the phrase and a system path, and yields the last component of that path.
  // The message is compared without regard to case, the path with it. A prefix check would not do
  // for the path either: /System/Library/../../tmp/loginwindow begins like a system path but leads
  // to /tmp/loginwindow. The truncated line is cut at 200 characters, after the full message but
  // before processImagePath. Leading space is legal in JSON, yet that line is refused too.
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

// Entries arrive as one JSON object per line, the form that the matcher below expects. The two
// facility numbers are alternatives, since journalctl combines repeated matches on one field with
// OR.
TEST(LinuxLoginStream, FollowsTheAuthenticationFacilitiesOfTheJournal) {
  LoginStream s = LinuxHost().FailedLoginStream();
  EXPECT_EQ(s.program, "journalctl");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--follow", "--lines=0", "--output=json",
                                              "SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10"}));
}

// Only PAM's own record counts, its fields read as fields: root daemons log text that
// others choose, so the phrase elsewhere in a root line proves nothing.
TEST(LinuxMatchLoginLine, MatchesLocalAuthenticationFailures) {
  // An empty answer leaves root as the only sender that can be accepted, and each matching entry
  // below carries the uid "0".
  const ConsoleUidQuery nobodyAtConsole = [] { return std::optional<uint32_t>(); };
  // A root entry of the authentication facility with this message.
  auto root = [](std::string_view message, std::string_view identifier = "sudo") {
    // A list of pairs that each begin with a string becomes a JSON object in nlohmann::json. Using
    // dump() for the text escapes the message, so a case can hold characters that JSON reserves.
    nlohmann::json entry = {{"MESSAGE", message}, {"_COMM", "sudo"}, {"_UID", "0"}};
    // This name takes precedence over _COMM when it is not empty: the gdm-password case expects
    // "gdm-password" although _COMM says "sudo".
    entry["SYSLOG_IDENTIFIER"] = identifier;
    return entry.dump();
  };
  // The record must open the message, so a complete PAM text further in, after "Invalid user" or
  // COMMAND=, is ignored. The prefix is case-sensitive and needs a module, a service and the type
  // auth; only the phrase may vary in case. What follows must read as fields: "see" is none, and a
  // second rhost makes the line void. Lines that are not a JSON object, or whose MESSAGE is an
  // array of bytes, give nothing.
  const LineCase cases[] = {
      {"header", "-- Journal begins at Mon 2026-12-14 08:00:00 UTC. --", std::nullopt},
      {"local sudo",
       root("pam_unix(sudo:auth): authentication failure; logname=ann uid=1000 euid=0 "
            "tty=/dev/pts/1 ruser=ann rhost=  user=ann"),
       "sudo"},
      {"display manager, no fields",
       root("pam_unix(gdm-password:auth): authentication failure;", "gdm-password"),
       "gdm-password"},
      {"sssd module, rhost empty at the end",
       root("pam_sss(login:auth): authentication failure; tty=tty2 rhost=", "login"), "login"},
      {"a typed user name holding rhost= is part of the name",
       root("pam_unix(login:auth): authentication failure; tty=tty1 rhost= user=x rhost=h",
            "login"),
       "login"},
      {"remote host",
       root("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
            "rhost=203.0.113.9  user=root",
            "sshd"),
       std::nullopt},
      {"sshd logs a remote user name of the attacker's choice",
       root("Invalid user authentication failure from 1.2.3.4 port 22", "sshd"), std::nullopt},
      {"sshd, a user name that is a whole PAM record",
       root("Invalid user pam_unix(sshd:auth): authentication failure; from 1.2.3.4 port 22",
            "sshd"),
       std::nullopt},
      {"sudo logs the command line a local user typed",
       root("mallory : TTY=pts/2 ; PWD=/home/mallory ; USER=root ; COMMAND=/usr/bin/echo "
            "pam_unix(sudo:auth): authentication failure;"),
       std::nullopt},
      {"phrase without the PAM prefix", root("authentication failure; user=ann"), std::nullopt},
      {"the phrase in any letter case", root("pam_unix(sudo:auth): Authentication FAILURE;"),
       "sudo"},
      {"the prefix in another letter case", root("PAM_UNIX(sudo:auth): authentication failure;"),
       std::nullopt},
      {"account, not authentication", root("pam_unix(sudo:account): authentication failure;"),
       std::nullopt},
      {"no module", root("pam_(sudo:auth): authentication failure;"), std::nullopt},
      {"no service", root("pam_unix(:auth): authentication failure;"), std::nullopt},
      {"text after the phrase that is no field",
       root("pam_unix(sudo:auth): authentication failure; see rhost=h"), std::nullopt},
      {"a field given twice", root("pam_unix(sudo:auth): authentication failure; rhost= rhost=h"),
       std::nullopt},
      {"command name when no identifier",
       R"({"MESSAGE":"pam_unix(gdm-password:auth): authentication failure;","_COMM":"gdm-password","_UID":"0"})",
       "gdm-password"},
      {"command name when the identifier is empty",
       root("pam_unix(login:auth): authentication failure;", ""), "sudo"},
      {"neither name", R"({"MESSAGE":"pam_unix(login:auth): authentication failure;","_UID":"0"})",
       ""},
      {"other message", root("session opened for user ann"), std::nullopt},
      {"binary message", R"({"MESSAGE":[97,117,116,104],"SYSLOG_IDENTIFIER":"sudo","_UID":"0"})",
       std::nullopt},
      {"not an object", R"(["pam_unix(sudo:auth): authentication failure;"])", std::nullopt},
      {"broken json", R"({"MESSAGE":"pam_unix(sudo:auth): authentication failure;")", std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals keeps "no match" apart from a match with an empty name, which the
    // "neither name" case relies on.
    EXPECT_EQ(LinuxMatchLoginLine(c.line, nobodyAtConsole), c.process);
  }
}

TEST(LinuxMatchLoginLine, TrustsOnlyRootAndTheConsoleUserAsSenders) {
  const ConsoleUidQuery ann = [] { return std::optional<uint32_t>(1000); };
  // Only the end of the object varies, so the message is a valid failure each time and a refusal
  // can only come from the sender.
  auto line = [](std::string_view uid) {
    return R"({"MESSAGE":"pam_unix(sudo:auth): authentication failure;","SYSLOG_IDENTIFIER":"sudo")" +
           std::string(uid) + "}";
  };
  // The uid must be a JSON string made up of digits alone and in range: "-0" and "0 " are refused
  // although a lenient number parser would read both as 0. A field named UID without the
  // underscore has no say, because journald lets clients set such fields and reserves the leading
  // underscore for its own.
  const LineCase cases[] = {
      {"root", line(R"(,"_UID":"0")"), "sudo"},
      {"the console user", line(R"(,"_UID":"1000")"), "sudo"},
      {"another user", line(R"(,"_UID":"65534")"), std::nullopt},
      {"another user claiming root in an untrusted field", line(R"(,"UID":"0","_UID":"1001")"),
       std::nullopt},
      {"no sender", line(""), std::nullopt},
      {"sender as a number", line(R"(,"_UID":0)"), std::nullopt},
      {"empty sender", line(R"(,"_UID":"")"), std::nullopt},
      {"signed sender", line(R"(,"_UID":"-0")"), std::nullopt},
      {"sender with trailing text", line(R"(,"_UID":"0 ")"), std::nullopt},
      {"sender out of range", line(R"(,"_UID":"4294967296")"), std::nullopt},
      {"several senders", line(R"(,"_UID":["0","1000"])"), std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinuxMatchLoginLine(c.line, ann), c.process);
  }
}

// The daemon's stream asks the console user afresh for every line.
TEST(LinuxLoginStream, AsksTheHostForTheConsoleUserAtEachLine) {
  testutil::TempDir root;
  // The variable stays set until the test ends, since the seat file is looked up under this root
  // during the match calls and not just when the stream is made.
  testutil::ScopedEnv sysroot("KORVALEN_SYSROOT", root.path());
  const std::string seat = root.Join("run/systemd/seats/seat0");
  testutil::MakeDirs(root.Join("run/systemd/seats"));
  // The sender is uid 65534, so whether this unchanged line matches depends on the seat file
  // alone.
  const std::string byNobody =
      R"({"MESSAGE":"pam_unix(xscreensaver:auth): authentication failure;","_COMM":"unix_chkpwd","_UID":"65534"})";
  LoginStream s = LinuxHost().FailedLoginStream();
  // Only the directory exists so far; a missing seat file counts as nobody at the console and is
  // no error.
  EXPECT_EQ(s.match(byNobody), std::nullopt) << "nobody at the console";
  // ACTIVE_UID now equals the sender's uid, so the same line matches and takes its name from
  // _COMM.
  testutil::WriteFile(seat, "ACTIVE=c2\nACTIVE_UID=65534\n");
  EXPECT_EQ(s.match(byNobody), "unix_chkpwd");
  // A change of console user takes effect at once: an answer remembered from the call before would
  // still accept 65534 here.
  testutil::WriteFile(seat, "ACTIVE=c3\nACTIVE_UID=0\n");
  EXPECT_EQ(s.match(byNobody), std::nullopt);
}

}  // namespace
}  // namespace platform
