#include "actions/sound_action.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "actions/dispatch.h"
#include "actions/fake_player.h"
#include "base/fake_clock.h"
#include "core/types.h"
#include "platform/linux/output_volume.h"
#include "platform/linux/sound_player.h"
#include "sounds/sounds.h"
#include "support/fake_host.h"
#include "support/pulse_server.h"
#include "support/regex.h"
#include "support/test_util.h"

namespace actions {
namespace {

using actions_test::FakePlayerTest;

class SoundActionTest : public FakePlayerTest {
 protected:
  const core::Event event_{.Type = "motion", .Amplitude = 0.5, .Severity = "moderate"};
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST_F(SoundActionTest, DefaultSoundPlaysFromATemporaryCopyThatIsRemoved) {
  RecordingPlayer();
  SoundAction action("");
  EXPECT_EQ(action.Name(), "sound");
  auto r = action.Fire({}, event_);
  ASSERT_TRUE(r) << r.error().text();

  auto played = Played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_TRUE(testutil::RegexMatch(played[0], tmp_ + "/korvalen-sound-[^/]+\\.wav")) << played[0];
  EXPECT_FALSE(Exists(played[0]));
  EXPECT_TRUE(TempFiles().empty());
  ASSERT_EQ(PlayedBytes().size(), 1u);
  EXPECT_TRUE(PlayedBytes()[0] == *sounds::Get("alarm_urgent.wav"));
}

TEST_F(SoundActionTest, EmbeddedNamesMatchInAnyLetterCase) {
  RecordingPlayer();
  struct Case {
    std::string file, embedded;
  } cases[] = {
      {"alarm_beep.wav", "alarm_beep.wav"},
      {"ALARM_BEEP.WAV", "alarm_beep.wav"},
      {"Alarm_Siren.WAV", "alarm_siren.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(isEmbeddedSound(c.file));
    ClearRecords();
    ASSERT_TRUE(SoundAction(c.file).Fire({}, event_));
    ASSERT_EQ(PlayedBytes().size(), 1u);
    EXPECT_TRUE(PlayedBytes()[0] == *sounds::Get(c.embedded));
    EXPECT_TRUE(TempFiles().empty());
  }
  for (std::string other : {"alarm_beep", "beep.wav", "alarm_beep.wav ", "/alarm_beep.wav",
                            "sounds/alarm_beep.wav", ""}) {
    EXPECT_FALSE(isEmbeddedSound(other)) << other;
  }
}

TEST_F(SoundActionTest, AbsolutePathIsPlayedDirectly) {
  RecordingPlayer();
  const std::string file = dir_.Join("mine.wav");
  testutil::WriteFile(file, "not really a wav");

  auto resolved = SoundAction(file).resolve();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, file);
  EXPECT_FALSE(resolved->cleanup);

  ASSERT_TRUE(SoundAction(file, as_user_).Fire({}, event_));
  EXPECT_EQ(Played(), std::vector<std::string>{file});
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SoundActionTest, MissingRelativeFileFailsWithThePlayersError) {
  Player("printf '%s\\n' \"$1\" >> \"$LOG\"\n[ -f \"$1\" ] || exit 1\n");
  auto r = SoundAction("beep.wav", as_user_).Fire({}, event_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), player_ + " beep.wav: exit status 1");
  EXPECT_EQ(Played(), std::vector<std::string>{"beep.wav"});
}

// A player the host names by absolute path (macOS's /usr/bin/afplay) runs from there,
// not from PATH, and errors still name it as the user knows it.
TEST_F(SoundActionTest, AnAbsolutePlayerIsRunFromThereAndNamedByItsFileName) {
  testutil::TempDir elsewhere;
  testutil::WriteScript(elsewhere.Join("afplay"), "exit 3\n");
  Player("exit 0\n");  // the one on PATH must not be run
  testutil::FakeHost host;
  host.SetRoot(false);
  host.SoundPlayerAnswer = [&] { return platform::SoundPlayback{elsewhere.Join("afplay"), {}}; };
  auto r = SoundAction("beep.wav", host).Fire({}, event_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "afplay beep.wav: exit status 3");
}

// A player started through a launcher (macOS as root: launchctl asuser and sudo -u, so
// it plays in the listener's session) gets the launcher's arguments, then the player's
// path and the file; the sound's copy is the listener's, who plays it, and errors still
// name the player.
TEST_F(SoundActionTest, ALauncherStartsThePlayerAsTheListener) {
  // Beside the test's temporary directory, which must be left empty.
  auto elsewhere = [this](const std::string& name) { return dir_.Join(name); };
  const std::string rec = elsewhere("rec");
  testutil::WriteScript(elsewhere("launcher"), "PATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" +
                                                   rec + "'\nls -ln \"$7\" > '" + rec + ".ls'\n");
  testutil::WriteScript(elsewhere("refusing"), "exit 3\n");
  Player("exit 5\n");  // the one on PATH must not be run
  const platform::ConsoleUserInfo me{"me", ::geteuid(), ::getegid()};
  testutil::FakeHost host;
  std::string launcher = elsewhere("launcher");
  host.SoundPlayerAnswer = [&] {
    platform::SoundPlayback p{.program = elsewhere("afplay"), .listener = me};
    p.launcher = {launcher, "asuser", std::to_string(me.uid), "/usr/bin/sudo", "-u", "me"};
    return p;
  };

  ASSERT_TRUE(SoundAction("", host).Fire({}, event_));
  std::vector<std::string> args;
  std::istringstream in(testutil::ReadFile(rec));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 7u) << testutil::ReadFile(rec);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"asuser", std::to_string(me.uid), "/usr/bin/sudo", "-u", "me",
                                      elsewhere("afplay")}));
  EXPECT_TRUE(args[6].starts_with(tmp_ + "/korvalen-sound-")) << args[6];
  std::istringstream ls(testutil::ReadFile(rec + ".ls"));
  std::string mode, links, owner;
  ls >> mode >> links >> owner;
  EXPECT_EQ(mode, "-rw-------");
  EXPECT_EQ(owner, std::to_string(me.uid));
  EXPECT_TRUE(TempFiles().empty());

  launcher = elsewhere("refusing");
  auto r = SoundAction("", host).Fire({}, event_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("afplay " + tmp_ + "/korvalen-sound-"))
      << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": exit status 3")) << r.error().text();
}

// The configured name is the player's only argument; one that looks like an option must
// still reach it as a path. The error names the file as configured.
TEST_F(SoundActionTest, NameBeginningWithDashReachesThePlayerAsAPath) {
  Player("printf '%s\\n' \"$1\" >> \"$LOG\"\nexit 1\n");
  struct Case {
    std::string file, argument;
  } cases[] = {{"-x.wav", "./-x.wav"}, {"--help", "./--help"}, {"-", "./-"}};
  for (const auto& c : cases) {
    ClearRecords();
    auto r = SoundAction(c.file, as_user_).Fire({}, event_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), player_ + " " + c.file + ": exit status 1");
    EXPECT_EQ(Played(), std::vector<std::string>{c.argument});
  }
}

TEST_F(SoundActionTest, MissingPlayerFailsEveryFiringAndLeavesNoTempFile) {
  for (std::string file : {"", "beep.wav"}) {
    auto r = SoundAction(file).Fire({}, event_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(player_ + " ")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(": exec: \"" + player_ +
                                           "\": executable file not found in $PATH"))
        << r.error().text();
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SoundActionTest, StopKillsThePlayerAndRemovesTheTempFile) {
  const std::string started = dir_.Join("started");
  Player(
      "printf '%s\\n' \"$1\" > \"$DIR/started.tmp\"\nmv \"$DIR/started.tmp\" \"$DIR/started\"\n"
      "exec sleep 60\n");
  testutil::LogCapture logs;
  std::stop_source stop;
  std::jthread firing(
      [&] { fireAll(stop.get_token(), {std::make_shared<SoundAction>("")}, event_); });
  ASSERT_TRUE(WaitForFile(started));
  std::string path = testutil::ReadFile(started);
  path.pop_back();

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  stop.request_stop();
  firing.join();
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(
      logs.Has({"ERROR action failed action=sound", player_ + " " + path + ": signal: killed"}))
      << logs.Text();
}

// Each firing has its own copy: the player checks that its file stays intact while the
// other firing's player is running too.
TEST_F(SoundActionTest, ConcurrentFiringsUseDistinctTempFiles) {
  testutil::WriteFile(dir_.Join("expected.wav"), *sounds::Get("alarm_urgent.wav"));
  Player(R"sh(printf '%s\n' "$1" >> "$LOG"
i=0
while [ "$(wc -l < "$LOG")" -lt 2 ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done
[ "$(wc -l < "$LOG")" -ge 2 ] || exit 3
cmp -s -- "$1" "$DIR/expected.wav" || exit 4
)sh");
  testutil::LogCapture logs;
  const ActionList acts = {std::make_shared<SoundAction>("alarm_urgent.wav")};
  {
    std::jthread a([&] { fireAll({}, acts, event_); });
    std::jthread b([&] { fireAll({}, acts, event_); });
  }
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
  auto played = Played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_NE(played[0], played[1]);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SoundActionTest, UnwritableTempDirFailsBeforePlaying) {
  RecordingPlayer();
  testutil::ScopedEnv tmpdir("TMPDIR", dir_.Join("no/such/dir"));
  auto r = SoundAction("alarm_beep.wav").Fire({}, event_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("creating temp file: ")) << r.error().text();
  EXPECT_TRUE(Played().empty());
}

#ifndef __APPLE__
// A root daemon plays in the desktop user's session: the player runs as that user, with
// nothing of root's environment, and is handed a copy only that user can read. A file
// the user could not read is not read for them with root's rights.
TEST_F(SoundActionTest, RootPlaysAsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play as another user";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string home = nobody->pw_dir;
  // The player (as nobody) reaches its script and files, and records where only it and
  // the test can write.
  const std::string rec = dir_.Join("rec");
  testutil::MakeDirs(rec);
  for (const auto& d : {dir_.path(), bin_, tmp_}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(rec.c_str(), 0777), 0);
  SeatConsoleUser(uid);
  testutil::ScopedEnv leak("LD_LIBRARY_PATH", "/nonexistent");
  testutil::ScopedEnv secret("KORVALEN_ROOT_ONLY", "1");
  Player(R"sh(REC="$DIR/rec"
id -u > "$REC/uid"; id -g > "$REC/gid"; id -G > "$REC/groups"
tr '\0' '\n' < /proc/$$/environ | sort > "$REC/env"
stat -c '%u %a' -- "$1" > "$REC/stat"
cat -- "$1" > "$REC/played" || exit 1
)sh");

  ASSERT_TRUE(SoundAction("").Fire({}, event_));
  auto line = [&](const std::string& name) { return testutil::ReadFile(rec + "/" + name); };
  EXPECT_EQ(line("uid"), std::to_string(uid) + "\n");
  EXPECT_EQ(line("gid"), std::to_string(gid) + "\n");
  EXPECT_EQ((" " + line("groups")).find(" 0 "), std::string::npos) << line("groups");
  EXPECT_EQ(line("env"), "HOME=" + home + "\nLOGNAME=nobody\nPATH=/usr/local/bin:/usr/bin:/bin\n" +
                             "USER=nobody\nXDG_RUNTIME_DIR=/run/user/" + std::to_string(uid) +
                             "\n");
  EXPECT_EQ(line("stat"), std::to_string(uid) + " 600\n");
  EXPECT_TRUE(line("played") == *sounds::Get("alarm_urgent.wav"));
  EXPECT_TRUE(TempFiles().empty());

  // A file of root's, named in the configuration: the player is refused it.
  const std::string secret_file = dir_.Join("root-only.wav");
  testutil::WriteFile(secret_file, "root's data", 0600);
  auto r = SoundAction(secret_file).Fire({}, event_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), player_ + " " + secret_file + ": exit status 1");
}

TEST_F(SoundActionTest, RootWithNobodyAtTheConsolePlaysWithAplayAsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(player_, "aplay");  // the fake system tree has no seat
  testutil::ScopedEnv mark("KORVALEN_MARK", "kept");
  Player("id -u > \"$DIR/uid\"\nprintf '%s' \"$KORVALEN_MARK\" > \"$DIR/mark\"\n");
  ASSERT_TRUE(SoundAction("").Fire({}, event_));
  EXPECT_EQ(testutil::ReadFile(dir_.Join("uid")), "0\n");
  EXPECT_EQ(testutil::ReadFile(dir_.Join("mark")), "kept");
}

// With nobody at the console the player runs as root, so a path from the user's
// configuration is not handed to it: the alarm still sounds, with the default sound.
// That holds when a user logs in just after the player was chosen, too: whether anyone
// was at the console is the answer that chose the player, not a second question.
TEST_F(SoundActionTest, RootWithNobodyAtTheConsolePlaysOnlyEmbeddedSounds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::FakeHost logs_in_now;  // the real host, but a user at the console when asked
  logs_in_now.SetConsoleUser(
      platform::ConsoleUserInfo{"nobody", testutil::kNobody, testutil::kNobody});
  for (platform::Host* host :
       {&platform::Host::Default(), static_cast<platform::Host*>(&logs_in_now)}) {
    SCOPED_TRACE(host == &logs_in_now ? "a login in between" : "nobody at the console");
    ClearRecords();
    RecordingPlayer();
    const std::string mine = dir_.Join("mine.wav");
    testutil::WriteFile(mine, "RIFF");
    testutil::LogCapture logs;
    ASSERT_TRUE(SoundAction(mine, *host).Fire({}, event_));
    auto played = Played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_TRUE(testutil::RegexMatch(played[0], tmp_ + "/korvalen-sound-[^/]+\\.wav")) << played[0];
    ASSERT_EQ(PlayedBytes().size(), 1u);
    EXPECT_TRUE(PlayedBytes()[0] == *sounds::Get("alarm_urgent.wav"));
    EXPECT_TRUE(logs.Has({"WARN", "root plays embedded sounds only", "file=" + mine}))
        << logs.Text();
  }
}
#endif

// A process that is gone or a zombie nobody has reaped yet.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

// A player that never ends would hold a firing slot for good: at its deadline it is
// killed, and whatever it started goes with it.
TEST_F(SoundActionTest, APlayerThatNeverEndsIsKilledWithWhatItStartedAtTheDeadline) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"waits on a child",
       "sleep 600 &\necho $! > \"$DIR/child.tmp\"\n"
       "mv \"$DIR/child.tmp\" \"$DIR/child\"\nwait\n"},
      {"stopped",
       "sleep 600 &\necho $! > \"$DIR/child.tmp\"\n"
       "mv \"$DIR/child.tmp\" \"$DIR/child\"\nkill -STOP $$\nwait\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.Join("child").c_str());
    Player(c.body);
    base::FakeClock clock;
    SoundAction action("", platform::Host::Default(), clock);
    base::Status r;
    std::jthread firing([&] { r = action.Fire({}, event_); });
    ASSERT_TRUE(WaitForFile(dir_.Join("child")));
    const pid_t child = std::stoi(testutil::ReadFile(dir_.Join("child")));
    ASSERT_FALSE(Gone(child));
    ASSERT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(std::chrono::seconds(12));  // within the 3 s sound and its margin
    EXPECT_FALSE(Gone(child));
    clock.Advance(std::chrono::seconds(1));
    firing.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(testutil::RegexMatch(
        r.error().text(),
        player_ + " " + tmp_ + "/korvalen-sound-[^/]+\\.wav: did not end within 13 s"))
        << r.error().text();
    EXPECT_TRUE(testutil::WaitFor([&] { return Gone(child); }));
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST(FiringDeadlineTest, TheSoundsLengthAndAMarginAtMostAMinute) {
  using std::chrono::seconds;
  EXPECT_EQ(WavLength(*sounds::Get("alarm_urgent.wav")), seconds(3));
  EXPECT_EQ(WavLength(*sounds::Get("alarm_beep.wav")), seconds(2));
  EXPECT_EQ(WavLength("RIFF but not a wave file at all, no header here"), std::nullopt);
  EXPECT_EQ(SoundAction::FiringDeadline(seconds(3)), seconds(13));
  EXPECT_EQ(SoundAction::FiringDeadline(seconds(55)), seconds(60));
  EXPECT_EQ(SoundAction::FiringDeadline(std::nullopt), seconds(60));  // a file of the user's
}

TEST_F(SoundActionTest, AFileThatIsNotRegularIsRefusedBeforeAnyPlayerStarts) {
  // Root alone at the machine would play the default sound instead.
  if (::geteuid() == 0) SeatConsoleUser(testutil::kNobody);
  RecordingPlayer();
  const std::string fifo = dir_.Join("sound.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& file : {fifo, std::string("/dev/zero")}) {
    auto r = SoundAction(file).Fire({}, event_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), file + ": not a regular file");
  }
  EXPECT_TRUE(Played().empty());
}

TEST(ExtractEmbeddedTest, UnknownNameIsAnError) {
  auto r = extractEmbedded("ALARM_BEEP.WAV");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "reading embedded sound ALARM_BEEP.WAV: open ALARM_BEEP.WAV: file does not exist");
}

// The alarm against a real PulseAudio server whose sink the user has turned down to 10 %
// and muted: fired by a root process for the console user, it is heard, and the user's
// volume and mute are back afterwards. Fired as the daemon and test-alert fire it, from
// the configuration through the dispatcher.
TEST(LoudAlarmTest, MutedLowSinkIsLoudWhileTheAlarmPlaysThenRestored) {
  SKIP_ON_MACOS("PulseAudio");
  if (auto why = testutil::PulseServer::Unavailable()) GTEST_SKIP() << *why;
  testutil::PulseServer server;
  ASSERT_TRUE(server.Start());
  const std::string sink = testutil::PulseServer::kSink;
  server.Pactl({"set-sink-volume", sink, "10%"});
  server.Pactl({"set-sink-mute", sink, "1"});
  const std::string before_volume = server.Pactl({"get-sink-volume", sink});
  ASSERT_NE(before_volume.find("10%"), std::string::npos) << before_volume;

  // Root, with nobody at the console; the player and pactl run as the linux host runs
  // them for that user, pointed at this server's runtime directory.
  const platform::ConsoleUserInfo user{"nobody", testutil::kNobody, testutil::kNobody};
  testutil::FakeHost host;
  host.SetRoot(true);
  host.SetConsoleUser(user);
  const base::SpawnOptions as = server.ClientSpawn();
  host.SoundPlayerAnswer = [&] {
    platform::SoundPlayback p = platform::LinuxSoundPlayback(true, user);
    p.spawn = as;
    return p;
  };
  host.GetOutputVolumeAnswer = [&] { return platform::LinuxGetOutputVolume(as); };
  host.SetOutputVolumeAnswer = [&](const platform::OutputVolume& v) {
    return platform::LinuxSetOutputVolume(as, v);
  };
  std::stop_source never;
  testutil::LogCapture logs;
  config::Config cfg = config::DefaultConfig();
  cfg.Actions.Sound.Enabled = true;
  cfg.Actions.Sound.File = "alarm_beep.wav";
  auto fire = [&] {
    server.StartRecording();
    fireAll(never.get_token(), buildActions(cfg, host), core::Event{.Type = "motion"});
    return server.StopRecording();
  };

  // As it is without the setting: the muted sink carries silence.
  EXPECT_EQ(fire(), 0);

  cfg.Actions.Sound.OverrideMute = true;
  EXPECT_GT(fire(), 8000) << "the alarm was not heard";
  EXPECT_EQ(logs.Text().find("action failed"), std::string::npos) << logs.Text();
  EXPECT_TRUE(logs.Has({"alarm gave the output volume back", "volume 10% 10%, muted"}))
      << logs.Text();

  EXPECT_EQ(server.Pactl({"get-sink-volume", sink}), before_volume);
  EXPECT_EQ(server.Pactl({"get-sink-mute", sink}), "Mute: yes\n");
}

}  // namespace
}  // namespace actions
