/*
 * Drives LoginAuditTrigger with shell scripts that stand in for the system's log command: they
 * come first on PATH, and the trigger starts them as child processes and reads the records they
 * echo. Tests of a single attempt call runOnce on the test's own thread and look at the error it
 * ends with. Tests of restarting and stopping use TriggerRunner, so that the test can move the
 * fake clock while the trigger waits. Scripts and tests also meet through files in the temporary
 * directory, which hold pids, an attempt count and a fifo.
 */
#include "core/trigger_login_audit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/fd.h"
#include "platform/darwin/login_stream.h"
#include "platform/linux/login_stream.h"
#include "support/fake_host.h"
#include "support/test_util.h"
#include "support/trigger_runner.h"

namespace core {
namespace {

using std::chrono::seconds;

// A host whose failed-login stream is `stream`; the trigger asks for it once, when made.
class StreamHost : public testutil::FakeHost {
 public:
  // The lambda owns the stream and returns a copy on each call, so the host can answer more than
  // once.
  explicit StreamHost(platform::LoginStream stream) {
    LoginStreamAnswer = [stream = std::move(stream)] { return stream; };
  }
};

// The linux and the macOS stream, whichever host the tests run on.
platform::Host& journalHost() {
  // Built on first use and kept until the program ends, so a trigger may hold a reference to it.
  static StreamHost host(platform::LinuxLoginStream());
  return host;
}
platform::Host& unifiedLogHost() {
  static StreamHost host(platform::DarwinLoginStream());
  return host;
}

// Journal lines as `journalctl --output=json` writes them, all sent by root.
constexpr const char* kSudoFailure =
    R"({"MESSAGE":"pam_unix(sudo:auth): Authentication Failure; logname=ann uid=1000 euid=0 tty=/dev/pts/1 ruser=ann rhost=  user=ann","SYSLOG_IDENTIFIER":"sudo","_COMM":"sudo","_UID":"0"})";
// This record has no SYSLOG_IDENTIFIER; among its fields only _COMM names the program.
constexpr const char* kGdmFailure =
    R"({"MESSAGE":"pam_unix(gdm-password:auth): authentication failure; logname= uid=0 euid=0 tty=/dev/tty1 ruser= rhost=  user=ann","_COMM":"gdm-password","_UID":"0"})";
constexpr const char* kLoginFailure =
    R"({"MESSAGE":"pam_unix(login:auth): AUTHENTICATION FAILURE; logname=LOGIN uid=0 euid=0 tty=tty2 ruser= rhost=","SYSLOG_IDENTIFIER":"login","_UID":"0"})";
// A failure from another machine: tty is ssh and rhost is filled in. It must raise no event.
constexpr const char* kRemoteFailure =
    R"({"MESSAGE":"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=203.0.113.9  user=root","SYSLOG_IDENTIFIER":"sshd","_UID":"0"})";
constexpr const char* kOtherEntry =
    R"({"MESSAGE":"Started Session 4 of User ann.","SYSLOG_IDENTIFIER":"systemd","_UID":"0"})";
// A screen locker's password check, run in the console user's session.
constexpr const char* kLockerFailure =
    R"({"MESSAGE":"pam_unix(swaylock:auth): authentication failure; logname= uid=1000 euid=1000 tty= ruser= rhost=  user=ann","SYSLOG_IDENTIFIER":"unix_chkpwd","_UID":"1000"})";
// What another local user gets with `logger -p authpriv.notice -t sudo ...`: every field
// but the trusted ones is theirs to choose.
constexpr const char* kForgedFailure =
    R"({"MESSAGE":"pam_unix(sudo:auth): authentication failure; logname=ann uid=0 euid=0 tty=/dev/pts/1 ruser=ann rhost=  user=ann","SYSLOG_IDENTIFIER":"sudo","_COMM":"logger","_UID":"65534","UID":"0"})";

// A clock whose every reading is `step` later than the one before, so each matched line
// is read a known time after the previous one.
class SteppingClock : public base::FakeClock {
 public:
  // Reading n, counted from 0, gives the start time plus n steps: with a step of 3 s the readings
  // are at 0, 3 and 6 s. The counter is raised after use, so the first reading is the start time
  // itself.
  explicit SteppingClock(base::Duration step) : step_(step) {}
  TimePoint Now() override {
    return TimePoint(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<TimePoint::duration>(step_ * readings_++);
  }

 private:
  base::Duration step_;
  std::atomic<int> readings_ = 0;
};

// Whether pid names no process any more (killed and reaped).
bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// atoi gives 0 for text without a number. kill(0, 0) addresses the caller's own process group and
// succeeds, so Gone(0) is false and an empty pid file cannot pass for a dead process.
pid_t ReadPid(const std::string& path) { return std::atoi(testutil::ReadFile(path).c_str()); }

class LoginAuditTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_MACOS("a fake journalctl (macOS streams the unified log)");
    testutil::MakeDirs(bin_);
    const char* old = std::getenv("PATH");
    // The old PATH stays behind bin_ because the scripts themselves need head, tr, cat and sleep.
    path_.emplace("PATH", bin_ + ":" + (old ? old : "/usr/bin:/bin"));
  }

  // Puts a fake journalctl with this shell body first on PATH.
  void FakeJournal(std::string_view body) { testutil::WriteScript(bin_ + "/journalctl", body); }

  // The single quotes keep the shell from touching the JSON, so a line must hold no single quote
  // itself. Some shells' echo also expands backslashes, which is why the record with escaped
  // slashes goes through printf instead.
  static std::string Echo(std::string_view line) { return "echo '" + std::string(line) + "'\n"; }

  std::string File(std::string_view name) { return dir_.Join(name); }

  // The waits between the attempts of a run of six failures.
  const std::vector<base::Duration> kRestartWaits = {seconds(2), seconds(4), seconds(8),
                                                     seconds(16), seconds(32)};

  // Lets the five waits of such a run pass; the first is the trigger's `first`-th wait.
  bool PassRestartWaits(testutil::TriggerRunner& run, base::FakeClock& clock, size_t first) {
    for (size_t i = 0; i < kRestartWaits.size(); ++i) {
      // Waits are counted from the trigger's start: first = 1 covers waits 1 to 5, first = 6
      // covers 6 to 10. The clock is moved only once the wait is known to have begun, and a wait
      // that never comes makes the helper return false.
      if (!run.AwaitSleep(first + i)) return false;
      clock.Advance(kRestartWaits[i]);
    }
    return true;
  }

  // The order matters: bin_ is built from dir_, and path_, declared last, is destroyed first, so
  // PATH is put back before the directory goes.
  testutil::TempDir dir_;
  std::string bin_ = dir_.Join("bin");
  std::optional<testutil::ScopedEnv> path_;
};

TEST_F(LoginAuditTest, MatchesIgnoringCaseAndSpacesEventsFiveSecondsApart) {
  testutil::LogCapture logs;
  // The script first saves its arguments, one per line, for the check of the command line below.
  // The header line and the text that is not JSON must be passed over without ending the attempt.
  FakeJournal("printf '%s\\n' \"$@\" > " + File("args") + "\n" +
              "echo '-- Journal begins at Mon 2026-12-14 08:00:00 UTC. --'\n" + Echo(kOtherEntry) +
              Echo(kRemoteFailure) + "echo 'not json'\n" +
              Echo(kSudoFailure) +   // read at 0 s: emitted
              Echo(kGdmFailure) +    // at 3 s: dropped
              Echo(kLoginFailure));  // at 6 s: emitted
  // Only a matching local failure reads the clock, so the three are seen at 0, 3 and 6 s. The five
  // seconds count from the last emitted event, not the last match: login at 6 s is 6 s after sudo
  // and passes, though it is only 3 s after the dropped gdm line.
  SteppingClock clock(seconds(3));
  const TimePoint t0 = TimePoint(seconds(1'700'000'000));
  LoginAuditTrigger trigger(journalHost(), clock);
  EXPECT_EQ(trigger.Name(), "login_audit");

  std::vector<Event> events;
  std::stop_source stop;
  base::Status r = trigger.runOnce(stop.get_token(), [&](const Event& e) { events.push_back(e); });

  // Even a script that ends with status 0 is an error, since the stream is meant to run until
  // stopped.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "log stream exited unexpectedly");
  // With --follow, --lines=0 leaves out entries already in the journal, so old failures are not
  // raised at start. journalctl takes two matches on the same field as alternatives.
  EXPECT_EQ(testutil::ReadFile(File("args")),
            "--follow\n--lines=0\n--output=json\nSYSLOG_FACILITY=4\nSYSLOG_FACILITY=10\n");
  ASSERT_EQ(events.size(), 2u);
  const std::string processes[] = {"sudo", "login"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].Type, "login_failed");
    EXPECT_EQ(events[i].Severity, "high");
    EXPECT_EQ(events[i].Amplitude, 0);
    EXPECT_EQ(events[i].Details, (std::map<std::string, std::string>{{"process", processes[i]}}));
  }
  EXPECT_EQ(testutil::SinceEpoch(events[0].Timestamp), testutil::SinceEpoch(t0));
  EXPECT_EQ(testutil::SinceEpoch(events[1].Timestamp), testutil::SinceEpoch(t0 + seconds(6)));
  EXPECT_EQ(testutil::LogRecords(logs),
            (std::vector<std::string>{"INFO login audit trigger started",
                                      "INFO failed login attempt detected process=sudo",
                                      "INFO failed login attempt detected process=login"}));
}

// The process detail has to be the last part of processImagePath, whose slashes arrive escaped.
// The script's first line is not JSON and must be skipped.
TEST_F(LoginAuditTest, TheUnifiedLogNamesTheLoginWindowByItsImagePath) {
  // What `log stream --style ndjson` writes: no "process" member.
  const std::string line =
      R"({"traceID":4503599627370500,"eventMessage":"Failed to authenticate user <private> (error: 9).","eventType":"logEvent","source":null,"formatString":"%{public}s","activityIdentifier":0,"subsystem":"com.apple.login","category":"Authentication","threadID":9021,"senderImageUUID":"0A7F5B3C-0000-4000-8000-00000000AB12","bootUUID":"","processImagePath":"\/System\/Library\/CoreServices\/loginwindow.app\/Contents\/MacOS\/loginwindow","timestamp":"2026-12-14 08:00:00.123456+0100","senderImagePath":"\/System\/Library\/PrivateFrameworks\/login.framework\/Versions\/A\/login","machTimestamp":1234567890,"messageType":"Error","processImageUUID":"0A7F5B3C-0000-4000-8000-00000000AB13","processID":402,"senderProgramCounter":123456,"parentActivityIdentifier":0,"timezoneName":""})";
  testutil::WriteScript(bin_ + "/log",
                        "echo 'Filtering the log data using \"process == ...\"'\n"
                        "printf '%s\\n' '" +
                            line + "'\n");
  base::FakeClock clock;
  LoginAuditTrigger trigger(unifiedLogHost(), clock);
  std::vector<Event> events;
  (void)trigger.runOnce({}, [&](const Event& e) { events.push_back(e); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "login_failed");
  EXPECT_EQ(events[0].Details, (std::map<std::string, std::string>{{"process", "loginwindow"}}));
}

TEST_F(LoginAuditTest, AnAttemptEndsWithWhyTheStreamEnded) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"exit 0\n", "log stream exited unexpectedly"},
      {"exit 3\n", "log stream exited: exit status 3"},
      {"kill -TERM $$\n", "log stream exited: signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FakeJournal(c.script);
    base::FakeClock clock;
    LoginAuditTrigger trigger(journalHost(), clock);
    // No script here prints a line, so the null callback is never called.
    base::Status r = trigger.runOnce({}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(LoginAuditTest, LinesUpToSixtyFourKiBAreRead) {
  // The first line is 65536 bytes, 64 * 1024, not counting its newline. The failure after it shows
  // that the reader found the line's end and went on with the next one.
  FakeJournal("head -c 65536 /dev/zero | tr '\\0' a; echo\n" + Echo(kSudoFailure));
  base::FakeClock clock;
  LoginAuditTrigger trigger(journalHost(), clock);
  int events = 0;
  base::Status r = trigger.runOnce({}, [&](const Event&) { ++events; });
  EXPECT_EQ(events, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "log stream exited unexpectedly");
}

// The writer is judged by _UID, which journald sets itself, and not by the UID field that the
// forged record sets to 0. The three records come from 65534, 0 and 1000: with console user 1000
// the last two count, with 65534 the first two, and with nobody only root's.
TEST_F(LoginAuditTest, CountsOnlyLinesThatRootOrTheConsoleUserWrote) {
  struct Case {
    const char* name;
    std::optional<uint32_t> console_uid;
    std::vector<std::string> processes;
  } cases[] = {
      {"console user ann", 1000, {"login", "unix_chkpwd"}},
      {"console user is the forger", 65534, {"sudo", "login"}},
      {"nobody at the console", std::nullopt, {"login"}},
  };
  FakeJournal(Echo(kForgedFailure) + Echo(kLoginFailure) + Echo(kLockerFailure));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppingClock clock(seconds(6));  // every match is read far enough from the last
    int asked = 0;
    // Asked during the stream and not once at its start, so a change of console user takes effect
    // without a restart.
    StreamHost host(platform::LinuxLoginStream([&] {
      ++asked;
      return c.console_uid;
    }));
    LoginAuditTrigger trigger(host, clock);
    std::vector<std::string> processes;
    (void)trigger.runOnce({},
                          [&](const Event& e) { processes.push_back(e.Details->at("process")); });
    EXPECT_EQ(processes, c.processes);
    // The forged and the locker line each ask; the login line, written by root, does not, which
    // makes 2 for three lines.
    EXPECT_EQ(asked, 2) << "asked for each matching line not written by root";
  }
}

TEST_F(LoginAuditTest, OverlongLinesAreSkippedAndTheStreamReadsOn) {
  // Anyone can write such lines; six of them once switched the trigger off for good.
  testutil::LogCapture logs;
  // The closing exec keeps the shell's pid, so this file names the sleep that Stop has to kill.
  std::string script = "echo $$ > " + File("pid") + "\n";
  for (int i = 0; i < 6; ++i) {
    // 65537 bytes is one more than the longest line that is read.
    script += "head -c 65537 /dev/zero | tr '\\0' a; echo\n";
  }
  script += "head -c 300000 /dev/zero | tr '\\0' '{'; echo\n";  // many reads long
  script += Echo(kSudoFailure) + "exec sleep 1000\n";
  FakeJournal(script);
  base::FakeClock clock;
  LoginAuditTrigger trigger(journalHost(), clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  ASSERT_TRUE(run.AwaitEvents(1));
  // The trigger sleeps only between attempts, so an empty list means that the first stream is
  // still being read after seven overlong lines.
  EXPECT_TRUE(clock.Sleeps().empty()) << "the stream was not restarted";
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());
  // The pid must be gone by the time Stop returns: a child killed but not reaped would still
  // answer kill(pid, 0).
  EXPECT_TRUE(Gone(ReadPid(File("pid"))));
  EXPECT_FALSE(logs.Has({"WARN"}));
  EXPECT_EQ(run.Events().size(), 1u);
}

TEST_F(LoginAuditTest, StopKillsTheStreamAndReturnsWithoutAWarning) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"stream waits itself",
       "echo $$ > " + File("pid") + "\n" + Echo(kSudoFailure) + "exec sleep 1000\n"},
      // A helper of the stream keeps the pipe open after the stream itself is killed.
      {"stream's child holds the pipe", "echo $$ > " + File("pid") + "\n" +
                                            "sleep 1000 &\necho $! > " + File("helper") + "\n" +
                                            Echo(kSudoFailure) + "wait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    FakeJournal(c.script);
    base::FakeClock clock;
    LoginAuditTrigger trigger(journalHost(), clock);
    testutil::TriggerRunner run(clock);
    run.Start(trigger);
    ASSERT_TRUE(run.AwaitEvents(1));
    // In the second case the helper still holds the pipe's write end, so no end of file comes when
    // the shell dies. A trigger that waited for one would hang here.
    auto status = run.Stop();
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_TRUE(Gone(ReadPid(File("pid"))));
    EXPECT_EQ(testutil::LogRecords(logs),
              (std::vector<std::string>{"INFO login audit trigger started",
                                        "INFO failed login attempt detected process=sudo"}));
    // The helper outlives the stream, so the test ends it. The first case writes no helper file;
    // the test for > 0 matters because kill with pid 0 would hit the test's own process group.
    if (pid_t helper = ReadPid(File("helper")); helper > 0) ::kill(helper, SIGKILL);
  }
}

TEST_F(LoginAuditTest, RestartsWithDoublingWaitsAndGivesUpAfterTheSixthFailure) {
  testutil::LogCapture logs;
  testutil::ScopedEnv empty_path("PATH", bin_);  // no journalctl anywhere
  base::FakeClock clock;
  LoginAuditTrigger trigger(journalHost(), clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  ASSERT_TRUE(PassRestartWaits(run, clock, 1));
  // After the sixth failure the trigger returns by itself, and with success, so giving up is
  // logged but is not reported as an error.
  ASSERT_TRUE(run.AwaitReturn());
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());

  EXPECT_EQ(clock.Sleeps(), kRestartWaits);
  const std::string start_error =
      R"(error="exec: \"journalctl\": executable file not found in $PATH")";
  const std::string attempt_error =
      R"(error="login audit: exec: \"journalctl\": executable file not found in $PATH")";
  std::vector<std::string> want;
  // Each of the six attempts logs that it could not start. The first five add a restart line with
  // a wait of 1 << i seconds, from 2 for i = 1 to 32 for i = 5; after the sixth comes the final
  // line instead, 12 lines in all.
  for (int i = 1; i <= 6; ++i) {
    want.push_back("WARN login audit trigger: could not start log stream (may need admin) " +
                   start_error);
    if (i <= 5) {
      want.push_back("WARN login audit: log stream exited, restarting " + attempt_error +
                     " retry_in=" + std::to_string(1 << i) + "s attempt=" + std::to_string(i));
    }
  }
  want.push_back(
      "WARN login audit trigger unavailable after retries, failed-login detection disabled, "
      "other triggers still active " +
      attempt_error + " retries=6");
  EXPECT_EQ(testutil::LogRecords(logs), want);
  EXPECT_TRUE(run.Events().empty());
}

TEST_F(LoginAuditTest, AStreamThatRanAMinuteStartsTheFailureCountAgain) {
  // Attempts 1-5 fail at once; the sixth serves for a minute before it fails; five more
  // quick failures then still leave the trigger running, and the sixth in a row ends it.
  ASSERT_EQ(::mkfifo(File("go").c_str(), 0600), 0);
  // Each run adds one to the count file. Run 6 prints a failure and then blocks on the fifo until
  // the test writes to it; the other runs exit with status 1 at once.
  FakeJournal("n=$(cat " + File("count") + " 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > " +
              File("count") + "\nif [ $n -eq 6 ]; then\n" + Echo(kSudoFailure) + "read x < " +
              File("go") + "\nfi\nexit 1\n");
  testutil::LogCapture logs;
  base::FakeClock clock;
  LoginAuditTrigger trigger(journalHost(), clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  ASSERT_TRUE(PassRestartWaits(run, clock, 1));
  // The event can only come from run 6, so it shows that the long attempt is under way before the
  // clock moves. Advancing earlier would not count towards its running time.
  ASSERT_TRUE(run.AwaitEvents(1));
  clock.Advance(kLoginAuditHealthyRun);
  {
    // Opening a fifo for writing blocks until the script has opened it for reading, so the line
    // cannot be written too early.
    base::UniqueFd go(::open(File("go").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(go.valid());
    ASSERT_EQ(::write(go.get(), "x\n", 2), 2);
  }
  // Run 6 counts as the first failure of a new series: the wait after it is 2 s again, and not the
  // end of the trigger.
  ASSERT_TRUE(PassRestartWaits(run, clock, 6));
  ASSERT_TRUE(run.AwaitReturn());

  // Runs 6 to 11 are the six failures in a row that end it, so the script ran 11 times with ten
  // waits between.
  EXPECT_EQ(testutil::ReadFile(File("count")), "11\n");
  std::vector<base::Duration> want = kRestartWaits;
  want.insert(want.end(), kRestartWaits.begin(), kRestartWaits.end());
  EXPECT_EQ(clock.Sleeps(), want);
  EXPECT_TRUE(logs.Has({"login audit trigger unavailable after retries", "retries=6"}));
}

TEST_F(LoginAuditTest, AfterARestartTheFirstMatchIsEmittedAtOnce) {
  testutil::LogCapture logs;
  FakeJournal(Echo(kSudoFailure) + "exit 1\n");
  base::FakeClock clock;
  const TimePoint t0 = clock.Now();
  LoginAuditTrigger trigger(journalHost(), clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  ASSERT_TRUE(run.AwaitEvents(1));
  ASSERT_TRUE(run.AwaitSleep(1));
  // The second match comes 2 s after the first, within the five seconds that would drop it in one
  // stream. It is still emitted, because a new attempt does not carry over the time of the last
  // event.
  clock.Advance(seconds(2));
  ASSERT_TRUE(run.AwaitEvents(2));
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());

  std::vector<Event> events = run.Events();
  EXPECT_EQ(testutil::SinceEpoch(events[0].Timestamp), testutil::SinceEpoch(t0));
  EXPECT_EQ(testutil::SinceEpoch(events[1].Timestamp), testutil::SinceEpoch(t0 + seconds(2)));
  EXPECT_TRUE(logs.Has({"WARN login audit: log stream exited, restarting",
                        "error=\"log stream exited: exit status 1\" retry_in=2s attempt=1"}));
  EXPECT_FALSE(logs.Has({"unavailable after retries"}));
}

}  // namespace
}  // namespace core
