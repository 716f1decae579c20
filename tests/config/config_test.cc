#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
  void SetUp() override {
    config::HomeDirFunc = nullptr;
    config::FixOwnershipFunc = nullptr;
  }
  void TearDown() override {
    config::HomeDirFunc = nullptr;
    config::FixOwnershipFunc = nullptr;
  }
  std::string Dir() { return home_.Join(".korvalen"); }
  std::string File() { return home_.Join(".korvalen/config.json"); }
  config::Config LoadOk() {
    auto c = config::Load();
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(config::DefaultConfig());
  }

  testutil::TempDir home_;
  testutil::ScopedEnv env_{"HOME", home_.path()};
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(LoadOk(), config::DefaultConfig());
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_F(ConfigTest, SaveWritesTheExactBytes) {
  ASSERT_TRUE(config::Save(config::DefaultConfig()));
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
  ASSERT_TRUE(config::Save(c));
  std::string text = ReadFile(File());
  EXPECT_EQ(text.find("\"profile\""), std::string::npos);
  EXPECT_NE(text.find(R"("file": "\u003ca\u0026b\u003e")"), std::string::npos);
  EXPECT_NE(text.find("\"known_devices\": [\n        \"05ac:12a8\"\n      ]"), std::string::npos);
  c.Profile = "default";  // an absent key loads as its default
  EXPECT_EQ(LoadOk(), c);
}

TEST_F(ConfigTest, SaveKeepsTheModeOfAnExistingFileAndLeavesNoTemporaries) {
  WriteFile(File(), "{}", 0640);
  ASSERT_TRUE(config::Save(config::DefaultConfig()));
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
      {R"({"incident": {"timeout_ms": 0}})", [](config::Config& c) { c.Incident.TimeoutMs = 1000; }},
      {R"({"incident": {"timeout_ms": 999999}})",
       [](config::Config& c) { c.Incident.TimeoutMs = 999999; }},
      {R"({"actions": {"sound": {"file": "x.wav"}}})",
       [](config::Config& c) { c.Actions.Sound.File = "x.wav"; }},
      {R"({"Only_When_Locked": false, "bogus": [1]})",
       [](config::Config& c) { c.OnlyWhenLocked = false; }},
      {R"({"profile": null, "triggers": {"usb": {"known_devices": ["a", "b"]}}})",
       [](config::Config& c) { c.Triggers.USB.KnownDevices = std::vector<std::string>{"a", "b"}; }},
      {R"({"triggers": {"usb": {"known_devices": null}}})", [](config::Config&) {}},
  };
  for (const auto& tc : cases) {
    WriteFile(File(), tc.file);
    config::Config want = config::DefaultConfig();
    tc.want(want);
    EXPECT_EQ(LoadOk(), want) << tc.file;
  }
}

TEST_F(ConfigTest, LoadReportsDecodingErrors) {
  for (const char* bad : {R"({"cooldown_ms": "5"})", "{", R"({"triggers": []})"}) {
    WriteFile(File(), bad);
    EXPECT_FALSE(config::Load()) << bad;
  }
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
  // A hook answers only when HOME is root's or unknown.
  config::HomeDirFunc = [] { return base::Result<std::string>("/home/console"); };
  EXPECT_EQ(config::Path().value(), home_.path() + "/.korvalen/config.json");
  {
    testutil::ScopedEnv root("HOME", "/root");
    EXPECT_EQ(config::Path().value(), "/home/console/.korvalen/config.json");
    config::HomeDirFunc = [] { return base::Result<std::string>(base::Fail("nobody")); };
    EXPECT_EQ(config::Path().value(), "/root/.korvalen/config.json");
  }
  testutil::ScopedEnv unset("HOME", std::nullopt);
  auto err = config::Path();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "resolving home directory: $HOME is not defined");
  EXPECT_FALSE(config::Load());
  EXPECT_FALSE(config::Save(config::DefaultConfig()));
}

TEST_F(ConfigTest, OwnershipFailureDoesNotFailTheSave) {
  testutil::LogCapture log(true);
  config::FixOwnershipFunc = [](const std::string&) -> base::Status {
    return base::Fail("no console user available");
  };
  EXPECT_TRUE(config::Save(config::DefaultConfig()));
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

  EXPECT_FALSE(config::Load());  // not read through the link

  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  if (::geteuid() == 0) {
    // Console user "nobody" through a fake seat; the real hook hands the directory over.
    testutil::TempDir root;
    WriteFile(root.Join("run/systemd/seats/seat0"), "ACTIVE_UID=65534\n");
    testutil::ScopedEnv sysroot("KORVALEN_SYSROOT", root.path());
    config::FixOwnershipFunc = core::ChownToConsoleUser;
    ASSERT_TRUE(config::Save(config::DefaultConfig()));
    struct stat dir;
    ASSERT_EQ(::stat(Dir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, 65534u);  // the directory itself was handed over
  } else {
    ASSERT_TRUE(config::Save(config::DefaultConfig()));
  }
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(target), R"({"sensitivity": 0.5})");  // not written through
  EXPECT_EQ(after.st_uid, before.st_uid);                    // not chowned
  struct stat link;
  ASSERT_EQ(::lstat(File().c_str(), &link), 0);
  EXPECT_TRUE(S_ISREG(link.st_mode));  // the link itself was replaced by the new file
}

}  // namespace
