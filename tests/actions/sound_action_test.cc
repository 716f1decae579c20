#include "actions/sound_action.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "actions/dispatch.h"
#include "actions/fake_player.h"
#include "base/dirs.h"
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
  // For a player run as nobody: seats nobody at the console, opens the test's
  // directories to them, and returns a directory where they may record.
  std::string PlayAsNobody() {
    const std::string rec = dir_.Join("rec");
    testutil::MakeDirs(rec);
    for (const auto& d : {dir_.path(), bin_, tmp_}) EXPECT_EQ(::chmod(d.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(rec.c_str(), 0777), 0);
    SeatConsoleUser(testutil::kNobody);
    return rec;
  }

  const core::Event event_{.Type = "motion", .Amplitude = 0.5, .Severity = "moderate"};
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What the player is handed: the sound held in sealed memory, opened through the
// descriptor it inherits. Nothing is written anywhere.
const char* const kSealedPath = "/dev/fd/[0-9]+";

TEST_F(SoundActionTest, DefaultSoundPlaysFromSealedMemory) {
  RecordingPlayer();
  SoundAction action("");
  EXPECT_EQ(action.Name(), "sound");
  auto r = action.Fire({}, event_);
  ASSERT_TRUE(r) << r.error().text();

  auto played = Played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_TRUE(testutil::RegexMatch(played[0], kSealedPath)) << played[0];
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

// A configured file reaches the player as its bytes, never by its name.
TEST_F(SoundActionTest, AConfiguredFileIsPlayedAsData) {
  RecordingPlayer();
  const std::string file = dir_.Join("mine.wav");
  testutil::WriteFile(file, "not really a wav");

  ASSERT_TRUE(SoundAction(file, as_user_).Fire({}, event_));
  auto played = Played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_TRUE(testutil::RegexMatch(played[0], kSealedPath)) << played[0];
  ASSERT_EQ(PlayedBytes().size(), 1u);
  EXPECT_EQ(PlayedBytes()[0], "not really a wav");
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(TempFiles().empty());
}

// A configured file that cannot be read as a sound file is not a silent alarm: the
// default sound plays, and a warning says why. None of them holds the firing (a FIFO
// nobody writes to), and no name from the configuration reaches the player, where one
// beginning with "-" would read as an option.
TEST_F(SoundActionTest, AFileThatCannotBeReadPlaysTheDefaultSoundWithAWarning) {
  // Root alone at the machine would play the default sound for want of an owner; with
  // nobody at the console, it reads as nobody, who the player (writing here) runs as.
  if (::geteuid() == 0) {
    SeatConsoleUser(testutil::kNobody);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  }
  RecordingPlayer();
  const std::string fifo = dir_.Join("sound.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string linked = dir_.Join("linked.wav");
  testutil::WriteFile(linked, "RIFF");
  ASSERT_EQ(::link(linked.c_str(), dir_.Join("other-name.wav").c_str()), 0);
  const std::string huge = dir_.Join("huge.wav");
  testutil::WriteFile(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxSoundFileBytes) + 1), 0);
  struct Case {
    std::string file, why;
  } cases[] = {
      {"beep.wav", "open beep.wav: No such file or directory"},
      {"-x.wav", "open -x.wav: No such file or directory"},
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {linked, "open " + linked + ": file has other hard links"},
      {huge, "read " + huge + ": file is larger than the 16 MiB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ClearRecords();
    testutil::LogCapture logs;
    auto r = SoundAction(c.file).Fire({}, event_);
    ASSERT_TRUE(r) << r.error().text();
    auto played = Played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_TRUE(testutil::RegexMatch(played[0], kSealedPath)) << played[0];
    ASSERT_EQ(PlayedBytes().size(), 1u);
    EXPECT_TRUE(PlayedBytes()[0] == *sounds::Get("alarm_urgent.wav"));
    EXPECT_TRUE(logs.Has({"WARN sound: cannot play the configured file, playing the default sound",
                          "file=" + c.file, c.why, "playing=alarm_urgent.wav"}))
        << logs.Text();
  }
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
  const std::string mine = dir_.Join("mine.wav");
  testutil::WriteFile(mine, "RIFF");
  struct Case {
    std::string file, named;
  } cases[] = {{"", "alarm_urgent.wav"}, {"Alarm_Beep.wav", "alarm_beep.wav"}, {mine, mine}};
  for (const auto& c : cases) {
    auto r = SoundAction(c.file, host).Fire({}, event_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "afplay " + c.named + ": exit status 3");
  }
}

// A player started through a launcher (macOS as root: launchctl asuser and sudo -u, so
// it plays in the listener's session) gets the launcher's arguments, then the player's
// path and the sound; errors still name the player and the sound.
TEST_F(SoundActionTest, ALauncherStartsThePlayerAsTheListener) {
  // Beside the test's temporary directory, which must be left empty.
  auto elsewhere = [this](const std::string& name) { return dir_.Join(name); };
  const std::string rec = elsewhere("rec");
  testutil::WriteScript(elsewhere("launcher"),
                        "PATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" + rec + "'\n");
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
  EXPECT_FALSE(args[6].empty());
  EXPECT_TRUE(TempFiles().empty());

  launcher = elsewhere("refusing");
  auto r = SoundAction("", host).Fire({}, event_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "afplay alarm_urgent.wav: exit status 3");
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

TEST_F(SoundActionTest, StopKillsThePlayer) {
  const std::string started = dir_.Join("started");
  Player(
      "printf '%s\\n' \"$1\" > \"$DIR/started.tmp\"\nmv \"$DIR/started.tmp\" \"$DIR/started\"\n"
      "exec sleep 60\n");
  testutil::LogCapture logs;
  std::stop_source stop;
  std::jthread firing(
      [&] { fireAll(stop.get_token(), {std::make_shared<SoundAction>("")}, event_); });
  ASSERT_TRUE(WaitForFile(started));
  stop.request_stop();
  firing.join();
  EXPECT_TRUE(TempFiles().empty());
  // A stop that was asked for is no failure.
  EXPECT_TRUE(logs.Has({"INFO action stopped action=sound"})) << logs.Text();
  EXPECT_FALSE(logs.Has({"ERROR"})) << logs.Text();
}

// Firings share the sealed sound, and each player reads it whole from its start while
// the other firing's player is running too.
TEST_F(SoundActionTest, ConcurrentFiringsEachPlayTheWholeSound) {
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
  EXPECT_EQ(Played().size(), 2u);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SoundActionTest, AnUnusableTempDirDoesNotMatter) {
  RecordingPlayer();
  testutil::ScopedEnv tmpdir("TMPDIR", dir_.Join("no/such/dir"));
  const std::string mine = dir_.Join("mine.wav");
  testutil::WriteFile(mine, "mine");
  for (const std::string& file : {std::string("alarm_beep.wav"), mine}) {
    ClearRecords();
    ASSERT_TRUE(SoundAction(file, as_user_).Fire({}, event_)) << file;
    ASSERT_EQ(PlayedBytes().size(), 1u);
    EXPECT_TRUE(PlayedBytes()[0] == (file == mine ? "mine" : *sounds::Get("alarm_beep.wav")));
  }
}

#ifndef __APPLE__
// A root daemon plays in the desktop user's session: the player runs as that user, with
// nothing of root's environment, and opens the sealed sound, which nobody can change.
// A file the user could not read is not read for them with root's rights.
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
printf '%s\n' "$1" > "$REC/argument"
stat -L -c '%u %a' -- "$1" > "$REC/stat"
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
  EXPECT_TRUE(testutil::RegexMatch(line("argument"), std::string(kSealedPath) + "\n"))
      << line("argument");
  EXPECT_EQ(line("stat"), "0 444\n");
  EXPECT_TRUE(line("played") == *sounds::Get("alarm_urgent.wav"));
  EXPECT_TRUE(TempFiles().empty());

  // A file of root's, named in the configuration: the console user (the owner when no
  // one else is named) cannot read it, so the default sound plays, not root's data.
  const std::string secret_file = dir_.Join("root-only.wav");
  testutil::WriteFile(secret_file, "root's data", 0600);
  testutil::LogCapture logs;
  ASSERT_TRUE(SoundAction(secret_file).Fire({}, event_));
  EXPECT_TRUE(line("played") == *sounds::Get("alarm_urgent.wav"));
  EXPECT_TRUE(logs.Has({"WARN sound: cannot play the configured file",
                        "open " + secret_file + ": Permission denied"}))
      << logs.Text();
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
    EXPECT_TRUE(testutil::RegexMatch(played[0], kSealedPath)) << played[0];
    ASSERT_EQ(PlayedBytes().size(), 1u);
    EXPECT_TRUE(PlayedBytes()[0] == *sounds::Get("alarm_urgent.wav"));
    EXPECT_TRUE(logs.Has({"WARN sound: cannot play the configured file", "file=" + mine,
                          "no owner known whose rights could read it"}))
        << logs.Text();
  }
}

// The player runs as whoever is at the console (here a login screen's account, as
// nobody), so that it is heard; the configured file is the owner's, readable by the
// owner alone (0600 in a 0700 home), and is read with the owner's rights and handed to
// the player as its bytes.
TEST_F(SoundActionTest, RootReadsTheOwnersFileAndThePlayerAtTheConsolePlaysIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  struct passwd* pw = ::getpwnam("daemon");
  if (pw == nullptr || pw->pw_uid == testutil::kNobody) GTEST_SKIP() << "no second user";
  const platform::ConsoleUserInfo owner{"daemon", pw->pw_uid, pw->pw_gid};
  const std::string rec = PlayAsNobody();
  const std::string home = dir_.Join("owner-home"), file = home + "/alarm.wav";
  testutil::MakeDirs(home);
  testutil::WriteFile(file, "the owner's alarm", 0600);
  ASSERT_EQ(::chown(home.c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(file.c_str(), owner.uid, owner.gid), 0);
  Player(R"sh(REC="$DIR/rec"
id -u > "$REC/uid"
if cat -- ')sh" +
         file + R"sh(' > /dev/null 2>&1; then echo yes; else echo no; fi > "$REC/reads-home"
cat -- "$1" > "$REC/played" || exit 1
)sh");

  testutil::LogCapture logs;
  SoundAction action(file, platform::Host::Default(), base::Clock::Real(),
                     [&] { return std::optional(owner); });
  ASSERT_TRUE(action.Fire({}, event_));
  auto line = [&](const std::string& name) { return testutil::ReadFile(rec + "/" + name); };
  EXPECT_EQ(line("uid"), std::to_string(testutil::kNobody) + "\n");
  EXPECT_EQ(line("reads-home"), "no\n");
  EXPECT_EQ(line("played"), "the owner's alarm");
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();

  // A file the owner cannot read is not read with root's rights either.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_TRUE(action.Fire({}, event_));
  EXPECT_TRUE(line("played") == *sounds::Get("alarm_urgent.wav"));
  EXPECT_TRUE(logs.Has(
      {"WARN sound: cannot play the configured file", "open " + file + ": Permission denied"}))
      << logs.Text();
}

// Any user can fill /tmp (and a shared disk). A firing writes nothing there: with /tmp
// full, filled by nobody, the embedded sound and the owner's file both still play.
// Played in a private mount namespace whose /tmp is a small tmpfs.
TEST_F(SoundActionTest, TheAlarmPlaysWithTmpFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  constexpr int kNoNamespace = 77;
  const std::string rec = PlayAsNobody();
  const std::string mine = dir_.Join("mine.wav");
  testutil::WriteFile(mine, "the owner's alarm", 0644);
  Player("cat -- \"$1\" > \"$DIR/rec/played\" || exit 1\n");
  const std::string dir = dir_.path();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    // The test's own directory lives in /tmp: it is carried over into the new one.
    int keep = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string keep_path = "/proc/self/fd/" + std::to_string(keep);
    if (keep < 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0) {
      ::_exit(kNoNamespace);
    }
    if (!base::MakeDirs(dir, 0755) ||
        ::mount(keep_path.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    ::setenv("TMPDIR", "/tmp", 1);
    int failures = 0;
    // Another user fills it to the last byte.
    if (testutil::RunAs(testutil::kNobody, testutil::kNobody, [] {
          int fd = ::open("/tmp/fill", O_WRONLY | O_CREAT | O_EXCL, 0600);
          char block[4096] = {};
          while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
          }
          return errno == ENOSPC ? 0 : 1;
        }) != 0) {
      failures |= 1;
    }
    int probe = ::open("/tmp/probe", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (probe >= 0 && ::write(probe, "x", 1) == 1) failures |= 2;  // not full after all
    const std::string played = dir + "/rec/played";
    struct Case {
      std::string file, want;
    } cases[] = {{"", std::string(*sounds::Get("alarm_urgent.wav"))}, {mine, "the owner's alarm"}};
    for (const auto& c : cases) {
      ::unlink(played.c_str());
      if (!SoundAction(c.file).Fire({}, event_) || testutil::ReadFile(played) != c.want) {
        failures |= c.file.empty() ? 4 : 8;
      }
    }
    ::_exit(failures);
  }
  int status = testutil::WaitChild(pid);
  if (status == kNoNamespace) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0) << "1: nobody could not fill /tmp, 2: /tmp not full, 4: embedded sound "
                          "not played, 8: configured file not played";
}

// Where the host has no sealed memory (macOS), root writes the embedded sounds once,
// when the action is made, into a directory of its own (0755, files 0644), and a firing
// plays them from there: it creates nothing, the owner's file aside, whose copy (for the
// player alone) is removed after playing. A directory others could write is not used.
TEST_F(SoundActionTest, WithoutSealedMemoryRootPlaysFromItsOwnDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string rec = PlayAsNobody();
  const std::string mine = dir_.Join("mine.wav");
  testutil::WriteFile(mine, "the owner's alarm", 0644);
  Player(R"sh(printf '%s\n' "$1" >> "$LOG"
stat -c '%u %a' -- "$1" > "$DIR/rec/stat"
cat -- "$1" > "$DIR/rec/played" || exit 1
)sh");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // the log, written by nobody
  const std::string store = dir_.Join("daemon/sounds");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const SoundPlacement files{.Sealed = false, .Dir = store};
  SoundAction beep("alarm_beep.wav", platform::Host::Default(), base::Clock::Real(), {}, files);
  const std::vector<std::string> prepared = {"alarm_beep.wav", "alarm_urgent.wav"};
  ASSERT_EQ(listing(), prepared);
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testutil::ReadFile(store + "/alarm_beep.wav"), *sounds::Get("alarm_beep.wav"));

  ASSERT_TRUE(beep.Fire({}, event_));
  EXPECT_EQ(Played(), std::vector<std::string>{store + "/alarm_beep.wav"});
  EXPECT_EQ(testutil::ReadFile(rec + "/stat"), "0 644\n");
  EXPECT_EQ(listing(), prepared);

  ClearRecords();
  ASSERT_TRUE(SoundAction(mine, platform::Host::Default(), base::Clock::Real(), {}, files)
                  .Fire({}, event_));
  ASSERT_EQ(Played().size(), 1u);
  EXPECT_TRUE(testutil::RegexMatch(Played()[0], store + "/korvalen-sound-[^/]+\\.wav"))
      << Played()[0];
  EXPECT_EQ(testutil::ReadFile(rec + "/stat"), std::to_string(testutil::kNobody) + " 600\n");
  EXPECT_EQ(testutil::ReadFile(rec + "/played"), "the owner's alarm");
  EXPECT_EQ(listing(), prepared);
  EXPECT_TRUE(TempFiles().empty());

  // A directory others can write: anyone could swap the sounds, so it is not used.
  const std::string open_dir = dir_.Join("open");
  testutil::MakeDirs(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  testutil::LogCapture logs;
  SoundAction refused("", platform::Host::Default(), base::Clock::Real(), {},
                      {.Sealed = false, .Dir = open_dir});
  EXPECT_TRUE(logs.Has({"WARN sound: cannot keep the alarm sounds in the daemon's directory",
                        open_dir + ": owned by another user or writable by others"}))
      << logs.Text();
  EXPECT_TRUE(std::filesystem::is_empty(open_dir));
  ClearRecords();
  ASSERT_TRUE(refused.Fire({}, event_));
  EXPECT_TRUE(testutil::RegexMatch(Played().at(0), tmp_ + "/korvalen-sound-[^/]+\\.wav"));
  EXPECT_TRUE(TempFiles().empty());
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
    EXPECT_EQ(r.error().text(), player_ + " alarm_urgent.wav: did not end within 13 s");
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
  host.GetOutputVolumeAnswer = [&](const std::optional<platform::ConsoleUserInfo>&) {
    return platform::LinuxGetOutputVolume(as);
  };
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
