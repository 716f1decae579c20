#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/console_user.h"
#include "support/test_util.h"

namespace config {
void PrintTo(const Config& c, std::ostream* os) { *os << Encode(c, 0); }
}  // namespace config

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  // A store of $HOME's configuration whose saves hand the directory over with `fix`.
  static config::Store WithFix(config::Store::FixOwnershipFunc fix) {
    return config::Store([] { return config::ResolveHome("/nonexistent", {}); }, std::move(fix));
  }
  std::string Dir() { return home_.Join(".korvalen"); }
  std::string File() { return home_.Join(".korvalen/config.json"); }
  config::Config LoadOk() {
    auto c = store_.Load();
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(config::DefaultConfig());
  }

  testutil::TempDir home_;
  testutil::ScopedEnv env_{"HOME", home_.path()};
  config::Store store_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(LoadOk(), config::DefaultConfig());
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_F(ConfigTest, SaveWritesTheExactBytes) {
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  EXPECT_EQ(ReadFile(File()), ReadFile(std::string(KORVALEN_TEST_DATA) + "/default_config.json"));
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  config::Config c = config::DefaultConfig();
  c.Profile = "";
  c.Actions.Sound.File = "<a&b>";
  c.Triggers.USB.KnownDevices = std::vector<std::string>{"05ac:12a8"};
  ASSERT_TRUE(store_.Save(c));
  std::string text = ReadFile(File());
  EXPECT_EQ(text.find("\"profile\""), std::string::npos);
  EXPECT_NE(text.find(R"("file": "\u003ca\u0026b\u003e")"), std::string::npos);
  EXPECT_NE(text.find("\"known_devices\": [\n        \"05ac:12a8\"\n      ]"), std::string::npos);
  c.Profile = "default";  // an absent key loads as its default
  EXPECT_EQ(LoadOk(), c);

  // The notify settings appear only once one leaves its default, and then both do.
  c.Notify.HeartbeatMinutes = 15;
  ASSERT_TRUE(store_.Save(c));
  text = ReadFile(File());
  EXPECT_NE(
      text.find(
          "\"notify\": {\n    \"heartbeat_minutes\": 15,\n    \"every_event\": false\n  }\n}"),
      std::string::npos)
      << text;
  EXPECT_EQ(LoadOk(), c);
}

TEST_F(ConfigTest, SaveKeepsTheModeOfAnExistingFileAndLeavesNoTemporaries) {
  WriteFile(File(), "{}", 0640);
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir()), {}), 1);
}

TEST_F(ConfigTest, LoadDecodesOverDefaultsAndAppliesLowerBounds) {
  struct Case {
    const char* file;
    std::function<void(config::Config&)> want;
  } cases[] = {
      {"{}", [](config::Config&) {}},
      {R"({"sensitivity": 0.2})", [](config::Config& c) { c.Sensitivity = 0.2; }},
      {R"({"sensitivity": 0})", [](config::Config& c) { c.Sensitivity = 0.001; }},
      {R"({"sensitivity": -1})", [](config::Config& c) { c.Sensitivity = 0.001; }},
      {R"({"cooldown_ms": 5})", [](config::Config& c) { c.CooldownMs = 100; }},
      {R"({"incident": {"timeout_ms": 0}})",
       [](config::Config& c) { c.Incident.TimeoutMs = 1000; }},
      {R"({"incident": {"timeout_ms": 999999}})",
       [](config::Config& c) { c.Incident.TimeoutMs = 999999; }},
      {R"({"actions": {"sound": {"file": "x.wav"}}})",
       [](config::Config& c) { c.Actions.Sound.File = "x.wav"; }},
      {R"({"Only_When_Locked": false, "bogus": [1]})",
       [](config::Config& c) { c.OnlyWhenLocked = false; }},
      {R"({"profile": null, "triggers": {"usb": {"known_devices": ["a", "b"]}}})",
       [](config::Config& c) { c.Triggers.USB.KnownDevices = std::vector<std::string>{"a", "b"}; }},
      {R"({"triggers": {"usb": {"known_devices": null}}})", [](config::Config&) {}},
      {R"({"notify": {"heartbeat_minutes": 30, "every_event": true}})",
       [](config::Config& c) {
         c.Notify.HeartbeatMinutes = 30;
         c.Notify.EveryEvent = true;
       }},
      {R"({"notify": {"heartbeat_minutes": -5}})", [](config::Config&) {}},
  };
  for (const auto& tc : cases) {
    WriteFile(File(), tc.file);
    config::Config want = config::DefaultConfig();
    tc.want(want);
    EXPECT_EQ(LoadOk(), want) << tc.file;
  }
}

TEST_F(ConfigTest, LoadReportsDecodingErrors) {
  for (const char* bad : {R"({"cooldown_ms": "5"})", "{", R"({"triggers": []})",
                          R"({"notify": {"every_event": "yes"}})"}) {
    WriteFile(File(), bad);
    EXPECT_FALSE(store_.Load()) << bad;
  }
}

// The loudness settings are in the file only when changed, so a default file keeps its
// bytes; changed, they are saved and read back. (Their range is checked with the
// others' below.)
TEST_F(ConfigTest, AlarmLoudnessSettings) {
  struct Case {
    bool override_mute;
    int64_t volume;
    const char* want_in_file;  // the sound object as saved
  } cases[] = {
      {false, 100, R"({"enabled":false,"file":""})"},
      {true, 100, R"({"enabled":false,"file":"","override_mute":true})"},
      {false, 0, R"({"enabled":false,"file":"","volume_percent":0})"},
      {true, 80, R"({"enabled":false,"file":"","override_mute":true,"volume_percent":80})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want_in_file);
    config::Config c = config::DefaultConfig();
    c.Actions.Sound.OverrideMute = tc.override_mute;
    c.Actions.Sound.VolumePercent = tc.volume;
    ASSERT_TRUE(store_.Save(c));
    auto saved = base::json::Parse(ReadFile(File()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(base::json::Encode((*saved)["actions"]["sound"]), tc.want_in_file);
    EXPECT_EQ(LoadOk(), c);
  }
}

// The keep-awake settings are written only once they differ from their defaults, so a
// file of a user who never touched them stays what older builds wrote and read.
TEST_F(ConfigTest, KeepAwakeIsLeftOutAtItsDefaultsAndRoundTripsOtherwise) {
  config::Config c = config::DefaultConfig();
  ASSERT_TRUE(store_.Save(c));
  EXPECT_EQ(ReadFile(File()).find("keep_awake"), std::string::npos);

  c.KeepAwake.MaxMinutes = 0.5;  // one field off its default writes the whole group
  ASSERT_TRUE(store_.Save(c));
  std::string text = ReadFile(File());
  EXPECT_NE(text.find("  \"keep_awake\": {\n    \"enabled\": false,\n    \"max_minutes\": 0.5,\n"
                      "    \"battery_floor_percent\": 15\n  }\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(LoadOk(), c);

  WriteFile(File(), R"({"keep_awake": {"enabled": true}})");
  config::Config want = config::DefaultConfig();
  want.KeepAwake.Enabled = true;
  EXPECT_EQ(LoadOk(), want);
}

TEST_F(ConfigTest, LoadRefusesValuesOutOfRangeNamingTheKey) {
  struct Case {
    const char* file;
    const char* error;  // empty: loads
  } cases[] = {
      {R"({"keep_awake": {"max_minutes": -1}})",
       "keep_awake.max_minutes must not be negative (got -1)"},
      {R"({"keep_awake": {"max_minutes": 0}})", ""},
      {R"({"keep_awake": {"battery_floor_percent": -1}})",
       "keep_awake.battery_floor_percent must be between 0 and 100 (got -1)"},
      {R"({"keep_awake": {"battery_floor_percent": 101}})",
       "keep_awake.battery_floor_percent must be between 0 and 100 (got 101)"},
      {R"({"keep_awake": {"battery_floor_percent": 0}})", ""},
      {R"({"keep_awake": {"battery_floor_percent": 100}})", ""},
      {R"({"keep_awake": {"enabled": "yes"}})", "enabled"},
      {R"({"actions": {"sound": {"volume_percent": -1}}})",
       "actions.sound.volume_percent must be between 0 and 100 (got -1)"},
      {R"({"actions": {"sound": {"volume_percent": 101}}})",
       "actions.sound.volume_percent must be between 0 and 100 (got 101)"},
      {R"({"actions": {"sound": {"volume_percent": 1000000000000}}})",
       "actions.sound.volume_percent must be between 0 and 100 (got 1000000000000)"},
      {R"({"actions": {"sound": {"volume_percent": 0}}})", ""},
      {R"({"actions": {"sound": {"volume_percent": 100}}})", ""},
      {R"({"actions": {"sound": {"override_mute": "yes"}}})", "override_mute"},
  };
  for (const auto& tc : cases) {
    WriteFile(File(), tc.file);
    auto c = store_.Load();
    if (std::string_view(tc.error).empty()) {
      EXPECT_TRUE(c) << tc.file << ": " << c.error().text();
      continue;
    }
    ASSERT_FALSE(c) << tc.file;
    EXPECT_NE(c.error().text().find(tc.error), std::string::npos) << c.error().text();
  }
  WriteFile(File(), R"({"keep_awake": {"max_minutes": -1}})");
  EXPECT_EQ(store_.Load().error().text(),
            File() + ": keep_awake.max_minutes must not be negative (got -1)");
}

TEST_F(ConfigTest, MergeFlagsAppliesOnlyGivenValuesWithoutBounds) {
  config::Overrides o;
  o.CooldownMs = 10;
  o.SoundFile = "alarm_beep.wav";
  config::Config c = config::MergeFlags(config::DefaultConfig(), o);
  EXPECT_EQ(c.CooldownMs, 10);
  EXPECT_EQ(c.Actions.Sound.File, "alarm_beep.wav");
  EXPECT_EQ(c.Sensitivity, 0.05);
  EXPECT_FALSE(c.Actions.Sound.Enabled);
}

TEST_F(ConfigTest, HomeRule) {
  // The owner's home stands in only when HOME is root's or unknown.
  auto owner = [] { return base::Result<std::string>("/home/owner"); };
  EXPECT_EQ(config::ResolveHome("/root", owner).value(), home_.path());
  {
    testutil::ScopedEnv root("HOME", "/root");
    EXPECT_EQ(config::ResolveHome("/root", owner).value(), "/home/owner");
    auto none = [] { return base::Result<std::string>(base::Fail("no guard owner yet")); };
    EXPECT_EQ(config::ResolveHome("/root", none).value(), "/root");
  }
  testutil::ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(config::ResolveHome("/root", owner).value(), "/home/owner");
  auto err = store_.Path();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "resolving home directory: $HOME is not defined");
  EXPECT_FALSE(store_.Load());
  EXPECT_FALSE(store_.Save(config::DefaultConfig()));
}

TEST_F(ConfigTest, OwnershipFailureDoesNotFailTheSave) {
  testutil::LogCapture log(true);
  store_ = WithFix(
      [](const std::string&) -> base::Status { return base::Fail("no console user available"); });
  EXPECT_TRUE(store_.Save(config::DefaultConfig()));
  EXPECT_TRUE(log.Has({"DEBUG", "could not fix config directory ownership",
                       "error=\"no console user available\""}));
}

// A root daemon works in a directory its user controls: a link planted there must not
// make it read, replace or hand over a file elsewhere.
TEST_F(ConfigTest, PlantedSymlinkIsNeitherReadWrittenNorChowned) {
  testutil::TempDir elsewhere;
  std::string target = elsewhere.Join("secret");
  WriteFile(target, R"({"sensitivity": 0.5})", 0600);
  testutil::MakeDirs(Dir());
  ASSERT_EQ(::symlink(target.c_str(), File().c_str()), 0);

  if (::geteuid() == 0) {
    EXPECT_FALSE(store_.Load());  // root does not read through the link
  }

  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  if (::geteuid() == 0) {
    // Console user "nobody" through a fake seat; the real hook hands the directory over.
    testutil::TempDir root;
    WriteFile(root.Join("run/systemd/seats/seat0"), "ACTIVE_UID=65534\n");
    testutil::ScopedEnv sysroot("KORVALEN_SYSROOT", root.path());
    store_ = WithFix([](const std::string& dir) {
      return core::ChownToUser(
          dir, {.name = "nobody", .uid = testutil::kNobody, .gid = testutil::kNobody});
    });
    ASSERT_TRUE(store_.Save(config::DefaultConfig()));
    struct stat dir;
    ASSERT_EQ(::stat(Dir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, 65534u);  // the directory itself was handed over
  } else {
    ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  }
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(target), R"({"sensitivity": 0.5})");  // not written through
  EXPECT_EQ(after.st_uid, before.st_uid);                  // not chowned
  struct stat link;
  ASSERT_EQ(::lstat(File().c_str(), &link), 0);
  EXPECT_TRUE(S_ISREG(link.st_mode));  // the link itself was replaced by the new file
}

// What the user can put in place of config.json for a root daemon to read: nothing of it
// may hang the daemon, exhaust its memory or show it a file the user cannot read.
TEST_F(ConfigTest, LoadRefusesFilesAUserCouldPlantInsteadOfTheConfiguration) {
  testutil::TempDir system;
  WriteFile(system.Join("root-only.json"), R"({"sensitivity": 0.5})", 0600);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;  // {} stands for the path
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0); },
       "open {}: not a regular file"},
      {"sparse 8 GiB file",
       [&] {
         WriteFile(File(), "");
         ASSERT_EQ(::truncate(File().c_str(), off_t{8} << 30), 0);
       },
       "read {}: file is larger than the 1 MiB limit"},
      {"one byte over 1 MiB", [&] { WriteFile(File(), "{}" + std::string((1 << 20) - 1, ' ')); },
       "read {}: file is larger than the 1 MiB limit"},
      // Only a root reader refuses it (a user's own links are followed, see below).
      {"hard link to a root-only file",
       [&] { ASSERT_EQ(::link(system.Join("root-only.json").c_str(), File().c_str()), 0); },
       "open {}: file has other hard links"},
  };
  for (const auto& c : cases) {
    if (c.name.starts_with("hard link") && ::geteuid() != 0) continue;
    testutil::MakeDirs(Dir());
    c.plant();
    if (HasFatalFailure()) return;
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text(), fmt::format(fmt::runtime(c.error), File())) << c.name;
    std::filesystem::remove(File());
  }
  // Exactly 1 MiB is still a configuration.
  WriteFile(File(), R"({"sensitivity": 0.25})" + std::string((1 << 20) - 21, ' '));
  ASSERT_EQ(std::filesystem::file_size(File()), 1u << 20);
  EXPECT_EQ(LoadOk().Sensitivity, 0.25);
}

// Links in ~/.korvalen: a root process (or one reading a directory it does not own)
// reads through none, while a user reading their own directory follows them, so dotfiles
// kept as links work. The user runs as nobody when the tests run as root; the 1 MiB cap
// holds for everyone.
TEST_F(ConfigTest, LinksAreFollowedOnlyByAUserReadingTheirOwnDirectory) {
  enum class Who { kRoot, kOwner, kStranger };
  enum class Plant { kSymlinkedFile, kHardLinkedFile, kSymlinkedDir, kSymlinkToHugeFile };
  struct Case {
    Who who;
    Plant plant;
    std::string refusal;  // how the error starts; empty: the linked configuration is read
  };
  const std::string loop = std::strerror(ELOOP);
  const Case cases[] = {
      {Who::kRoot, Plant::kSymlinkedFile, "open {file}: " + loop},
      {Who::kRoot, Plant::kHardLinkedFile, "open {file}: file has other hard links"},
      // The error of a linked directory differs: ENOTDIR on Linux, ELOOP on macOS.
      {Who::kRoot, Plant::kSymlinkedDir, "open {dir}: "},  // even in a home root owns
      {Who::kOwner, Plant::kSymlinkedFile, ""},
      {Who::kOwner, Plant::kHardLinkedFile, ""},
      {Who::kOwner, Plant::kSymlinkedDir, ""},
      {Who::kOwner, Plant::kSymlinkToHugeFile, "read {file}: file is larger than the 1 MiB limit"},
      {Who::kStranger, Plant::kSymlinkedFile, "open {file}: " + loop},
      {Who::kStranger, Plant::kHardLinkedFile, "open {file}: file has other hard links"},
      {Who::kStranger, Plant::kSymlinkedDir, "open {dir}: "},
  };
  const bool root = ::geteuid() == 0;
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("who {} plant {}", static_cast<int>(c.who), static_cast<int>(c.plant)));
    if (!root && c.who != Who::kOwner) continue;  // needs root to play the other users
    testutil::TempDir home, elsewhere;
    testutil::ScopedEnv env("HOME", home.path());
    const uid_t reader = c.who == Who::kRoot ? 0 : root ? testutil::kNobody : ::geteuid();
    const uid_t owner = c.who == Who::kOwner ? reader : 0;
    const std::string dir = home.Join(".korvalen"), file = dir + "/config.json";
    const std::string real_dir = elsewhere.Join("dotfiles");
    testutil::MakeDirs(real_dir);
    WriteFile(real_dir + "/config.json", R"({"sensitivity": 0.5})", 0644);
    if (c.plant == Plant::kSymlinkToHugeFile) {
      ASSERT_EQ(::truncate((real_dir + "/config.json").c_str(), off_t{2} << 20), 0);
    }
    if (c.plant == Plant::kSymlinkedDir) {
      ASSERT_EQ(::symlink(real_dir.c_str(), dir.c_str()), 0);
    } else {
      testutil::MakeDirs(dir);
      const std::string target = real_dir + "/config.json";
      ASSERT_EQ(c.plant == Plant::kHardLinkedFile ? ::link(target.c_str(), file.c_str())
                                                  : ::symlink(target.c_str(), file.c_str()),
                0);
    }
    for (const std::string& p :
         {home.path(), elsewhere.path(), real_dir, real_dir + "/config.json"}) {
      ASSERT_EQ(::chmod(p.c_str(), p == real_dir + "/config.json" ? 0644 : 0755), 0);
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
    }
    if (c.plant != Plant::kSymlinkedDir) {
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
      ASSERT_EQ(::lchown(file.c_str(), owner, owner), 0);
    }
    const std::string want =
        fmt::format(fmt::runtime(c.refusal), fmt::arg("file", file), fmt::arg("dir", dir));

    // 0: read, with the linked value; 1: refused with the expected error; 2: anything else.
    auto load = [&] {
      auto loaded = config::Store().Load();  // made by the reader, with its own rights
      if (want.empty()) return loaded && loaded->Sensitivity == 0.5 ? 0 : 2;
      return !loaded && loaded.error().text().starts_with(want) ? 1 : 2;
    };
    const int got = reader == ::geteuid() ? load() : testutil::RunAs(reader, reader, load);
    EXPECT_EQ(got, want.empty() ? 0 : 1) << (want.empty() ? "read" : want);
    ++ran;
  }
  EXPECT_GT(ran, 0);
}

TEST_F(ConfigTest, SaveKeepsOwnerAndModeButNeverSetuidBitsNorAForeignFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "keeping another user's ownership needs root";
  WriteFile(File(), "{}", 0600);
  ASSERT_EQ(::chown(File().c_str(), testutil::kNobody, testutil::kNobody), 0);
  ASSERT_EQ(::chmod(File().c_str(), 06770), 0);
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, testutil::kNobody);
  EXPECT_EQ(st.st_gid, testutil::kNobody);

  // A hard link to another file lends neither its owner nor its mode.
  testutil::TempDir system;
  WriteFile(system.Join("victim"), "x", 0644);
  ASSERT_EQ(::chown(system.Join("victim").c_str(), 1, 1), 0);
  std::filesystem::remove(File());
  ASSERT_EQ(::link(system.Join("victim").c_str(), File().c_str()), 0);
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile(system.Join("victim")), "x");
}

// A root daemon at a save, with "nobody" at the console: what the user put in the
// directory never changes owner, and the race on the directory itself is lost.
class ConfigAttackTest : public ConfigTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ConfigTest::SetUp();
    WriteFile(seat_.Join("run/systemd/seats/seat0"), "ACTIVE_UID=65534\n");
    store_ = WithFix([](const std::string& dir) {
      return core::ChownToUser(
          dir, {.name = "nobody", .uid = testutil::kNobody, .gid = testutil::kNobody});
    });
    ASSERT_EQ(::chown(home_.path().c_str(), testutil::kNobody, testutil::kNobody), 0);
    WriteFile(system_.Join("sudoers"), "root ALL=(ALL) ALL\n", 0440);
    ASSERT_EQ(::chmod(system_.path().c_str(), 0755), 0);
  }
  std::string Victim() { return system_.Join("sudoers"); }

  testutil::TempDir seat_, system_;
  testutil::ScopedEnv sysroot_{"KORVALEN_SYSROOT", seat_.path()};
};

TEST_F(ConfigAttackTest, HardLinkInTheDirectoryIsNotHandedOver) {
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  ASSERT_EQ(::link(Victim().c_str(), (Dir() + "/sudoers").c_str()), 0);
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  struct stat st;
  ASSERT_EQ(::stat(Victim().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testutil::kNobody);  // the daemon's own file is the user's
}

TEST_F(ConfigAttackTest, DirectorySwappedForALinkDuringSavesChangesNothingElsewhere) {
  testutil::MakeDirs(system_.Join("bin"));
  ASSERT_EQ(::chmod(Victim().c_str(), 04755), 0);
  testutil::DirSwapAttacker attacker(Dir(), {Victim(), system_.Join("bin")});
  // Bounded in calls and in time: the race is won or lost within a second either way.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
    (void)store_.Save(config::DefaultConfig());
  }
  EXPECT_EQ(attacker.Stop(), 0);

  struct stat st;
  ASSERT_EQ(::stat(Victim().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile(Victim()), "root ALL=(ALL) ALL\n");
  ASSERT_EQ(::stat(system_.Join("bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(system_.Join("bin")));

  // With the attacker gone, saving works as before.
  ASSERT_TRUE(store_.Save(config::DefaultConfig()));
  EXPECT_EQ(LoadOk(), config::DefaultConfig());
}

TEST_F(ConfigTest, RemoveStaleTemporariesRemovesOnlyWhatASaveLeft) {
  EXPECT_TRUE(store_.RemoveStaleTemporaries());  // no directory yet
  testutil::TempDir elsewhere;
  WriteFile(elsewhere.Join("victim"), "x");
  WriteFile(File(), "{}");
  const std::vector<std::string> stale = {".config.json.0123abcd.tmp", ".config.json.ffffffff.tmp"};
  const std::vector<std::string> kept = {".config.json.0123ABCD.tmp",  ".config.json.0123abc.tmp",
                                         ".config.json.0123abcde.tmp", ".config.json.0123abcd.tmp~",
                                         "config.json.0123abcd.tmp",   "config.json"};
  for (const auto& n : stale) WriteFile(Dir() + "/" + n, "{");
  for (const auto& n : kept) {
    if (n != "config.json") WriteFile(Dir() + "/" + n, "{");
  }
  ASSERT_EQ(
      ::symlink(elsewhere.Join("victim").c_str(), (Dir() + "/.config.json.deadbeef.tmp").c_str()),
      0);
  testutil::MakeDirs(Dir() + "/.config.json.cafef00d.tmp");

  ASSERT_TRUE(store_.RemoveStaleTemporaries());
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(Dir() + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(Dir() + "/" + n)) << n;
  EXPECT_TRUE(std::filesystem::is_symlink(Dir() + "/.config.json.deadbeef.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(Dir() + "/.config.json.cafef00d.tmp"));
  EXPECT_EQ(ReadFile(elsewhere.Join("victim")), "x");
}

}  // namespace
