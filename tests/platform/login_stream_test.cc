#include "platform/darwin/login_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/login_stream.h"
#include "platform/login_stream.h"

namespace platform {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> process;
};

TEST(DarwinLoginStream, RunsTheUnifiedLogWithItsFilter) {
  LoginStream s = DarwinLoginStream();
  EXPECT_EQ(s.program, "log");
  EXPECT_EQ(
      s.args,
      (std::vector<std::string>{
          "stream", "--predicate",
          R"((process == "loginwindow" OR process == "SecurityAgent") AND eventMessage contains "Failed to authenticate")",
          "--style", "ndjson"}));
}

TEST(DarwinMatchLoginLine, MatchesFailedAuthenticationOfTheTwoProcesses) {
  const LineCase cases[] = {
      {"header", "Filtering the log data using \"process == \\\"loginwindow\\\"\"", std::nullopt},
      {"empty", "", std::nullopt},
      {"login window",
       R"({"traceID":1,"eventMessage":"Failed to authenticate user <private> (error: 9).","process":"loginwindow","subsystem":"com.apple.login"})",
       "loginwindow"},
      {"security agent in any case",
       R"({"eventMessage":"FAILED TO AUTHENTICATE user","process":"SecurityAgent"})",
       "SecurityAgent"},
      {"process name case kept",
       R"({"eventMessage":"failed to authenticate","process":"LOGINWINDOW"})", "LOGINWINDOW"},
      {"other process", R"({"eventMessage":"Failed to authenticate user","process":"sshd"})",
       std::nullopt},
      {"other message", R"({"eventMessage":"Authenticated user","process":"loginwindow"})",
       std::nullopt},
      {"missing message", R"({"process":"loginwindow"})", std::nullopt},
      {"non-string member", R"({"eventMessage":"Failed to authenticate","process":7})",
       std::nullopt},
      {"truncated", R"({"eventMessage":"Failed to authenticate","process":"loginwi)", std::nullopt},
      {"leading space", R"( {"eventMessage":"Failed to authenticate","process":"loginwindow"})",
       std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DarwinMatchLoginLine(c.line), c.process);
  }
}

TEST(LinuxLoginStream, FollowsTheAuthenticationFacilitiesOfTheJournal) {
  LoginStream s = LinuxLoginStream();
  EXPECT_EQ(s.program, "journalctl");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--follow", "--lines=0", "--output=json",
                                              "SYSLOG_FACILITY=4", "SYSLOG_FACILITY=10"}));
#ifndef __APPLE__
  EXPECT_EQ(SystemLoginStream().program, "journalctl");
#endif
}

TEST(LinuxMatchLoginLine, MatchesLocalAuthenticationFailures) {
  const LineCase cases[] = {
      {"header", "-- Journal begins at Mon 2026-12-14 08:00:00 UTC. --", std::nullopt},
      {"local sudo",
       R"({"MESSAGE":"pam_unix(sudo:auth): authentication failure; logname=ann uid=1000 euid=0 tty=/dev/pts/1 ruser=ann rhost=  user=ann","SYSLOG_IDENTIFIER":"sudo","_COMM":"sudo"})",
       "sudo"},
      {"any letter case", R"({"MESSAGE":"Authentication FAILURE","SYSLOG_IDENTIFIER":"login"})",
       "login"},
      {"rhost empty at the end",
       R"({"MESSAGE":"authentication failure; rhost=","SYSLOG_IDENTIFIER":"login"})", "login"},
      {"remote host",
       R"({"MESSAGE":"authentication failure; ruser= rhost=203.0.113.9  user=root","SYSLOG_IDENTIFIER":"sshd"})",
       std::nullopt},
      {"remote host after an empty one",
       R"({"MESSAGE":"authentication failure; rhost= x rhost=h","SYSLOG_IDENTIFIER":"sshd"})",
       std::nullopt},
      {"command name when no identifier",
       R"({"MESSAGE":"authentication failure","_COMM":"gdm-password"})", "gdm-password"},
      {"command name when the identifier is empty",
       R"({"MESSAGE":"authentication failure","SYSLOG_IDENTIFIER":"","_COMM":"unix_chkpwd"})",
       "unix_chkpwd"},
      {"neither name", R"({"MESSAGE":"authentication failure"})", ""},
      {"other message", R"({"MESSAGE":"session opened for user ann","SYSLOG_IDENTIFIER":"sudo"})",
       std::nullopt},
      {"binary message", R"({"MESSAGE":[97,117,116,104],"SYSLOG_IDENTIFIER":"sudo"})",
       std::nullopt},
      {"not an object", R"(["authentication failure"])", std::nullopt},
      {"broken json", R"({"MESSAGE":"authentication failure")", std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinuxMatchLoginLine(c.line), c.process);
  }
}

}  // namespace
}  // namespace platform
