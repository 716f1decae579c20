/*
 * Checks how failed logins are picked out of the systemd journal: the journalctl command to run,
 * and the matcher that turns one line of its JSON output into the name of the reporting program or
 * into nothing. The matcher gets the console user's uid from a function passed to it, so most
 * tests put in a fixed answer, while the last one goes through the host and a fake seat file.
 * Sample lines are fed in directly and no journal is read.
 */
#include "platform/linux/login_stream.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/linux/host.h"
#include "support/test_util.h"

namespace platform {
namespace {

// An expected process of nullopt means that the line is no failed login. An empty string is a
// different result: the line matched but named no program.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> process;
};

// With --lines=0 old entries are left out, so failures from before the start are not reported
// again. journalctl joins two matches on the same field with OR, so an entry of either facility
// gets through.
TEST(LinuxLoginStream, FollowsTheAuthenticationFacilitiesOfTheJournal) {
  LoginStream s = LinuxHost().FailedLoginStream();
  EXPECT_EQ(s.program, "journalctl");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--follow", "--lines=0", "--output=json",
                                              "SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10"}));
}

// Only PAM's own record counts, its fields read as fields: root daemons log text that
// others choose, so the phrase elsewhere in a root line proves nothing.
TEST(LinuxMatchLoginLine, MatchesLocalAuthenticationFailures) {
  // With no console user, a sender other than root could not pass, so these cases turn on the
  // message and the name alone.
  const ConsoleUidQuery nobodyAtConsole = [] { return std::optional<uint32_t>(); };
  // A root entry of the authentication facility with this message.
  auto root = [](std::string_view message, std::string_view identifier = "sudo") {
    nlohmann::json entry = {{"MESSAGE", message}, {"_COMM", "sudo"}, {"_UID", "0"}};
    // The identifier is set even when it is empty, which lets a case tell an empty one from an
    // absent one; the name then falls back to _COMM, "sudo".
    entry["SYSLOG_IDENTIFIER"] = identifier;
    return entry.dump();
  };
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
    EXPECT_EQ(LinuxMatchLoginLine(c.line, nobodyAtConsole), c.process);
  }
}

TEST(LinuxMatchLoginLine, TrustsOnlyRootAndTheConsoleUserAsSenders) {
  const ConsoleUidQuery ann = [] { return std::optional<uint32_t>(1000); };
  // The argument is pasted in as raw JSON and must be empty or start with a comma. This allows a
  // _UID that is a number, a list or absent.
  auto line = [](std::string_view uid) {
    return R"({"MESSAGE":"pam_unix(sudo:auth): authentication failure;","SYSLOG_IDENTIFIER":"sudo")" +
           std::string(uid) + "}";
  };
  // The value 4294967296 is 2^32, one more than a uint32_t can hold; cut to 32 bits it would
  // become 0 and pass for root.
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
  testutil::ScopedEnv sysroot("KORVALEN_SYSROOT", root.path());
  const std::string seat = root.Join("run/systemd/seats/seat0");
  testutil::MakeDirs(root.Join("run/systemd/seats"));
  // There is no SYSLOG_IDENTIFIER here, so a match is named after _COMM.
  const std::string byNobody =
      R"({"MESSAGE":"pam_unix(xscreensaver:auth): authentication failure;","_COMM":"unix_chkpwd","_UID":"65534"})";
  // The stream is made once, before the seat file exists, and the temporary host is gone after
  // this statement. The match function must therefore work without that object and read the seat
  // again at each call.
  LoginStream s = LinuxHost().FailedLoginStream();
  EXPECT_EQ(s.match(byNobody), std::nullopt) << "nobody at the console";
  testutil::WriteFile(seat, "ACTIVE=c2\nACTIVE_UID=65534\n");
  EXPECT_EQ(s.match(byNobody), "unix_chkpwd");
  // The same line that matched a moment ago is now refused, because its sender 65534 is neither
  // root nor the new console user 0.
  testutil::WriteFile(seat, "ACTIVE=c3\nACTIVE_UID=0\n");
  EXPECT_EQ(s.match(byNobody), std::nullopt);
}

}  // namespace
}  // namespace platform
