// Install, uninstall and status against a temporary root and a fake service-manager tool
// that records its arguments and answers from marker files.
#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace {

using service::Backend;
using testutil::ReadFile;
using testutil::WriteFile;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What one backend is expected to ask of its tool.
struct BackendCase {
  const char* name;
  Backend backend;
  const char* tool;
  std::vector<std::string> check;          // the is-running call
  std::vector<std::string> unloadQuietly;  // Install's unload of a loaded service
  std::vector<std::string> load;           // Install's final calls
  std::vector<std::string> unload;         // Uninstall's calls
  const char* failingLoadCall;             // first word of a load call made to fail
  const char* loadError;
  const char* serviceFileError;  // the prefix of a failing service-file write
  const char* removeFileError;   // the prefix of a failing service-file removal
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// "{file}" stands for the service file's path.
const BackendCase kBackends[] = {
    {"launchd",
     Backend::kLaunchd,
     "launchctl",
     {"print system/com.korvalen.watch"},
     {"bootout system {file}", "print system/com.korvalen.watch"},
     {"bootstrap system {file}"},
     {"bootout system {file}"},
     "bootstrap",
     "launchctl bootstrap: exit status 3",
     "writing plist: ",
     "removing plist: "},
    {"systemd",
     Backend::kSystemd,
     "systemctl",
     {"is-active --quiet korvalen.service"},
     {"disable --now korvalen.service"},
     {"daemon-reload", "enable --now korvalen.service"},
     {"disable --now korvalen.service", "daemon-reload"},
     "enable",
     "systemctl enable: exit status 3",
     "writing unit file: ",
     "removing unit file: "},
};

class ServiceTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  ServiceTest() : path_("PATH", root_.Join("bin") + ":/usr/bin:/bin") {
    testutil::MakeDirs(root_.Join("services"));
    // Records each call as one line; "is-active" and launchd's "print" succeed while the
    // marker "loaded" exists, which a "bootout" removes (it settles at once here); a call
    // whose first word has a "fail-<word>" marker fails.
    testutil::WriteScript(
        root_.Join(std::string("bin/") + GetParam().tool),
        "echo \"$*\" >> '" + root_.Join("calls") +
            "'\n"
            "case \"$1\" in bootout) rm -f '" +
            root_.Join("loaded") + "';; is-active|print) [ -e '" + root_.Join("loaded") +
            "' ]; exit $?;; esac\n"
            "if [ -e '" +
            root_.Join("fail-") + "'\"$1\" ]; then echo \"$1 refused\" >&2; exit 3; fi\n");
    WriteFile(Downloaded(), "new program", 0700);
    settings_ = GetParam().backend == Backend::kLaunchd ? service::LaunchdSettings()
                                                        : service::SystemdSettings();
    settings_.daemon_dir = root_.Join("lib/korvalen");  // its parent is missing too
    settings_.service_dir = root_.Join("services");
    settings_.executable_path = [this]() -> base::Result<std::string> { return exe_; };
    settings_.is_root = [this] { return root_user_; };
  }

  std::string Downloaded() { return root_.Join("Downloads/korvalen"); }
  std::string DaemonDir() { return settings_.daemon_dir; }
  std::string Installed() { return DaemonDir() + "/korvalen"; }
  std::string ServiceFile() { return service::ServiceFilePath(settings_); }
  std::string ServiceText() {
    return GetParam().backend == Backend::kLaunchd ? service::buildPlist(Installed(), DaemonDir())
                                                   : service::buildUnit(Installed(), DaemonDir());
  }
  void Mark(const std::string& name) { WriteFile(root_.Join(name), ""); }

  // The tool's calls, one per line, with the service file's path shown as {file}.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(root_.Join("calls")));
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find(ServiceFile()); at != std::string::npos) {
        line.replace(at, ServiceFile().size(), "{file}");
      }
      calls.push_back(line);
    }
    return calls;
  }
  static std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  base::Status Install() { return service::Install(settings_, out_); }
  base::Status Uninstall() { return service::Uninstall(settings_, out_); }

  testutil::TempDir root_;
  testutil::ScopedEnv path_;
  service::Settings settings_;
  std::string exe_ = Downloaded();
  bool root_user_ = true;
  std::ostringstream out_;
};

TEST_P(ServiceTest, RefusesWithoutRootBeforeTouchingAnything) {
  root_user_ = false;
  auto in = Install();
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "install-service must be run as root (use sudo)");
  EXPECT_FALSE(Exists(DaemonDir()));
  EXPECT_FALSE(Exists(ServiceFile()));

  WriteFile(Installed(), "old program", 0755);
  WriteFile(ServiceFile(), "old service file");
  auto un = Uninstall();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().text(), "uninstall-service must be run as root (use sudo)");
  EXPECT_EQ(ReadFile(Installed()), "old program");
  EXPECT_EQ(ReadFile(ServiceFile()), "old service file");

  EXPECT_FALSE(Exists(root_.Join("calls")));
  EXPECT_EQ(out_.str(), "");
}

TEST_P(ServiceTest, InstallFromElsewhereCopiesTheProgramAndLoads) {
  auto in = Install();
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(out_.str(), "Binary installed: " + Installed() +
                            "\nService installed and loaded: " + ServiceFile() + "\n");
  EXPECT_EQ(ReadFile(Installed()), "new program");
  EXPECT_EQ(Mode(Installed()), 0755u);
  EXPECT_EQ(Mode(DaemonDir()), 0755u);
  EXPECT_EQ(Mode(root_.Join("lib")), 0755u);
  EXPECT_EQ(ReadFile(ServiceFile()), ServiceText());
  EXPECT_EQ(Mode(ServiceFile()), 0644u);
  // No temporary files are left beside the targets.
  EXPECT_EQ(Names(DaemonDir()),
            (std::vector<std::string>{"korvalen", "korvalen.err", "korvalen.log"}));
  EXPECT_EQ(Names(settings_.service_dir).size(), 1u);
  EXPECT_EQ(Calls(), Join({GetParam().check, GetParam().load}));
}

// The daemon's output (USB names, login processes, when the machine moved) is root's
// alone: the output files are made 0600 before the service manager would make them
// with its own umask, and an earlier install's world-readable ones are closed, their
// lines kept.
TEST_P(ServiceTest, InstallMakesTheOutputFilesPrivate) {
  WriteFile(DaemonDir() + "/korvalen.log", "earlier lines\n", 0644);
  const mode_t before = ::umask(0);  // a umask that would leave them open to all
  auto in = Install();
  ::umask(before);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(Mode(DaemonDir() + "/korvalen.log"), 0600u);
  EXPECT_EQ(ReadFile(DaemonDir() + "/korvalen.log"), "earlier lines\n");
  EXPECT_EQ(Mode(DaemonDir() + "/korvalen.err"), 0600u);
  EXPECT_EQ(ReadFile(DaemonDir() + "/korvalen.err"), "");
}

TEST_P(ServiceTest, InstallingTheInstalledProgramCopiesNothing) {
  WriteFile(Installed(), "installed program", 0755);
  ino_t before = Inode(Installed());
  exe_ = Installed();
  ASSERT_TRUE(Install());
  EXPECT_EQ(out_.str(), "Service installed and loaded: " + ServiceFile() + "\n");
  EXPECT_EQ(Inode(Installed()), before);
  EXPECT_EQ(ReadFile(Installed()), "installed program");
  EXPECT_EQ(ReadFile(ServiceFile()), ServiceText());
}

TEST_P(ServiceTest, ReinstallUnloadsFirstAndNeverRewritesTheRunningProgram) {
  WriteFile(Installed(), "old program", 0755);
  WriteFile(ServiceFile(), "old service file");
  Mark("loaded");
  // The daemon still running the old program holds it open.
  FILE* running = std::fopen(Installed().c_str(), "r");
  ASSERT_NE(running, nullptr);

  ASSERT_TRUE(Install());
  EXPECT_EQ(Calls(), Join({GetParam().check, GetParam().unloadQuietly, GetParam().load}));
  EXPECT_EQ(ReadFile(Installed()), "new program");
  EXPECT_EQ(ReadFile(ServiceFile()), ServiceText());
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, running), 11u);
  EXPECT_STREQ(buf, "old program");
  std::fclose(running);
}

TEST_P(ServiceTest, FailingLoadKeepsTheFilesInPlace) {
  Mark(std::string("fail-") + GetParam().failingLoadCall);
  auto in = Install();
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), GetParam().loadError);
  EXPECT_EQ(out_.str(), "Binary installed: " + Installed() + "\n");
  EXPECT_EQ(ReadFile(Installed()), "new program");
  EXPECT_EQ(ReadFile(ServiceFile()), ServiceText());
}

TEST_P(ServiceTest, InstallStepErrors) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;  // the error text starts with this
  } cases[] = {
      {"no executable path",
       [&] {
         settings_.executable_path = [] { return base::Result<std::string>(base::Fail("gone")); };
       },
       "detecting binary path: gone"},
      {"daemon directory blocked by a file", [&] { WriteFile(root_.Join("lib"), "a file"); },
       "creating daemon directory: mkdir " + root_.Join("lib") + ": Not a directory"},
      {"unreadable executable", [&] { exe_ = root_.Join("missing"); },
       "reading binary: open " + root_.Join("missing") + ": No such file or directory"},
      {"installed path is a directory", [&] { testutil::MakeDirs(Installed() + "/busy"); },
       "writing binary to " + Installed() + ": rename "},
      {"no service directory", [&] { settings_.service_dir = root_.Join("nowhere"); },
       std::string(GetParam().serviceFileError) + "open " + root_.Join("nowhere")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.Join("lib"));
    settings_.service_dir = root_.Join("services");
    auto saved = settings_.executable_path;
    exe_ = Downloaded();
    c.arrange();
    auto in = Install();
    ASSERT_FALSE(in);
    EXPECT_TRUE(in.error().text().starts_with(c.want)) << in.error().text();
    settings_.executable_path = saved;
  }
  // Only the running check (before the service file is written) reaches the tool.
  EXPECT_EQ(Calls(), GetParam().check);
}

TEST_P(ServiceTest, UninstallRemovesEverythingInstalled) {
  ASSERT_TRUE(Install());
  WriteFile(DaemonDir() + "/korvalen.log", "log");
  WriteFile(DaemonDir() + "/korvalen.sock", "");
  // A link inside is removed, not followed.
  WriteFile(root_.Join("elsewhere/keep"), "kept");
  std::filesystem::create_directory_symlink(root_.Join("elsewhere"), DaemonDir() + "/link");
  ::unlink(root_.Join("calls").c_str());
  out_.str("");

  ASSERT_TRUE(Uninstall());
  EXPECT_EQ(out_.str(), "Service uninstalled.\n");
  EXPECT_FALSE(Exists(DaemonDir()));
  EXPECT_FALSE(Exists(ServiceFile()));
  EXPECT_EQ(ReadFile(root_.Join("elsewhere/keep")), "kept");
  EXPECT_EQ(Calls(), GetParam().unload);
}

// A daemon killed while it kept the Mac awake left the setting on; its marker lives in
// the daemon directory, so the setting is put back before that directory goes.
TEST_P(ServiceTest, UninstallClearsAnAwakeHoldLeftBehindFirst) {
  ASSERT_TRUE(Install());
  WriteFile(DaemonDir() + "/sleep-disabled.marker", "");
  out_.str("");
  testutil::FakeHost host;
  // Each call: the directory asked about, whether the marker was still there, whether
  // the service file was.
  std::vector<std::tuple<std::string, bool, bool>> calls;
  host.ClearLeftoverAwakeHoldAnswer = [&](const std::string& dir) {
    const bool marked = Exists(dir + "/sleep-disabled.marker");
    calls.emplace_back(dir, marked, Exists(ServiceFile()));
    return marked;
  };
  settings_.host = &host;

  ASSERT_TRUE(Uninstall());
  EXPECT_EQ(calls, (std::vector<std::tuple<std::string, bool, bool>>{{DaemonDir(), true, false}}));
  EXPECT_EQ(out_.str(), "Sleep setting left by an earlier run cleared.\nService uninstalled.\n");
  EXPECT_FALSE(Exists(DaemonDir()));

  // Nothing left behind: nothing to say.
  out_.str("");
  ASSERT_TRUE(Uninstall());
  EXPECT_EQ(out_.str(), "Service uninstalled.\n");
}

TEST_P(ServiceTest, UninstallWithNothingInstalledSucceeds) {
  ASSERT_TRUE(Uninstall());
  EXPECT_EQ(out_.str(), "Service uninstalled.\n");
  EXPECT_EQ(Calls(), GetParam().unload);
}

TEST_P(ServiceTest, UninstallStepErrors) {
  testutil::MakeDirs(ServiceFile() + "/inside");
  auto un = Uninstall();
  ASSERT_FALSE(un);
  EXPECT_TRUE(un.error().text().starts_with(std::string(GetParam().removeFileError) + "remove " +
                                            ServiceFile() + ": "))
      << un.error().text();
  EXPECT_EQ(out_.str(), "");

  std::filesystem::remove_all(ServiceFile());
  WriteFile(root_.Join("file"), "");
  settings_.daemon_dir = root_.Join("file/korvalen");
  un = Uninstall();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().text(), "removing daemon directory: lstat " + root_.Join("file/korvalen") +
                                   ": Not a directory");
}

TEST_P(ServiceTest, IsRunningAsksTheTool) {
  EXPECT_FALSE(service::IsRunning(settings_));
  Mark("loaded");
  EXPECT_TRUE(service::IsRunning(settings_));
  settings_.tool = "no-such-tool";
  EXPECT_FALSE(service::IsRunning(settings_));
  EXPECT_EQ(Calls(), Join({GetParam().check, GetParam().check}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// launchd lets go of a booted-out label only seconds later: until then "print" still
// finds it and a bootstrap fails with 5 (launchd's own reason: 37). The fake launchctl
// models that latency with counters in files, and a clock whose Sleep only moves it
// forward lets the test see how long a real install would have waited.
class SteppingClock : public base::FakeClock {
 public:
  bool Sleep(base::Duration d, std::stop_token) override {
    Advance(d);
    return true;
  }
};

class LaunchdSettleTest : public ::testing::Test {
 protected:
  LaunchdSettleTest() : path_("PATH", root_.Join("bin") + ":/usr/bin:/bin") {
    testutil::MakeDirs(root_.Join("services"));
    const std::string dir = root_.path();
    // "print" finds the label while "loaded" exists, and after a bootout as many more
    // times as "prints-busy" holds; "bootstrap-fails" holds "<count> <exit status>" for
    // the bootstraps still to fail.
    testutil::WriteScript(root_.Join("bin/launchctl"), "cd '" + dir + R"('
echo "$1" >> calls
take() { n=$(cat "$1" 2>/dev/null || echo 0); set -- "$1" $n; [ "${2:-0}" -gt 0 ] || return 1; echo "$(($2 - 1)) $3" > "$1"; }
case "$1" in
  bootout) rm -f loaded; exit 0;;
  print) [ -e loaded ] && exit 0
         take prints-busy && exit 0
         echo "Could not find service" >&2; exit 113;;
  bootstrap) if take bootstrap-fails; then
               code=$(cut -d' ' -f2 bootstrap-fails)
               echo "Bootstrap failed: $code: busy" >&2; exit "$code"
             fi
             exit 0;;
esac
exit 64
)");
    WriteFile(root_.Join("Downloads/korvalen"), "new program", 0700);
    settings_ = service::LaunchdSettings();
    settings_.daemon_dir = root_.Join("lib/korvalen");
    settings_.service_dir = root_.Join("services");
    settings_.executable_path = [this]() -> base::Result<std::string> {
      return root_.Join("Downloads/korvalen");
    };
    settings_.is_root = [] { return true; };
    settings_.clock = &clock_;
  }

  // How often each subcommand was called, as "print bootout print×3 bootstrap×2".
  std::string CallCounts() {
    std::vector<std::pair<std::string, int>> counts;
    std::istringstream in(ReadFile(root_.Join("calls")));
    for (std::string word; std::getline(in, word);) {
      if (counts.empty() || counts.back().first != word) counts.emplace_back(word, 0);
      ++counts.back().second;
    }
    std::string text;
    for (const auto& [word, n] : counts) {
      text += (text.empty() ? "" : " ") + word + (n > 1 ? "×" + std::to_string(n) : "");
    }
    return text;
  }

  testutil::TempDir root_;
  testutil::ScopedEnv path_;
  SteppingClock clock_;
  service::Settings settings_;
};

TEST_F(LaunchdSettleTest, InstallWaitsForAnEarlierInstallToLetGoAndNeverForever) {
  struct Case {
    const char* what;
    bool loaded;
    int prints_busy;
    const char* bootstrap_fails;  // "<count> <status>"
    std::string want_error;       // empty: success
    std::string want_calls;
    std::chrono::milliseconds want_waited;
    std::string want_stderr;
  } cases[] = {
      {"reinstall while launchd cleans up", true, 3, "2 5", "", "print bootout print×4 bootstrap×3",
       std::chrono::milliseconds(3 * 250 + 2 * 500), ""},
      {"launchd's own busy status", true, 0, "3 37", "", "print bootout print bootstrap×4",
       std::chrono::milliseconds(3 * 500), ""},
      {"install right after an uninstall", false, 0, "2 5", "", "print bootstrap×3",
       std::chrono::milliseconds(2 * 500), ""},
      {"the label never goes", true, 1000, "0 0",
       "launchctl bootstrap: com.korvalen.watch is still loaded 10 s after bootout",
       "print bootout print×41", std::chrono::milliseconds(40 * 250), ""},
      {"launchd stays busy", false, 0, "1000 5",
       "launchctl bootstrap: exit status 5 (still after 10 s of retries)", "print bootstrap×21",
       std::chrono::milliseconds(20 * 500), "Bootstrap failed: 5: busy\n"},
      {"another failure is not retried", false, 0, "1000 3", "launchctl bootstrap: exit status 3",
       "print bootstrap", std::chrono::milliseconds(0), "Bootstrap failed: 3: busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(root_.Join("calls").c_str());
    if (c.loaded) WriteFile(root_.Join("loaded"), "");
    WriteFile(root_.Join("prints-busy"), std::to_string(c.prints_busy));
    WriteFile(root_.Join("bootstrap-fails"), c.bootstrap_fails);
    const auto start = clock_.SteadyNow();
    std::ostringstream out;

    testing::internal::CaptureStderr();
    auto in = service::Install(settings_, out);
    const std::string err = testing::internal::GetCapturedStderr();

    if (c.want_error.empty()) {
      EXPECT_TRUE(in) << in.error().text();
      EXPECT_TRUE(out.str().ends_with(
          "Service installed and loaded: " + service::plistPath(settings_) + "\n"));
    } else {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().text(), c.want_error);
      // The files stay in place for a later bootstrap by hand.
      EXPECT_EQ(ReadFile(service::plistPath(settings_)),
                service::buildPlist(service::InstalledProgram(settings_), settings_.daemon_dir));
    }
    EXPECT_EQ(CallCounts(), c.want_calls);
    EXPECT_EQ(clock_.SteadyNow() - start, c.want_waited);
    // Complaints of attempts that were retried never reach the user.
    EXPECT_EQ(err, c.want_stderr);
  }
}

TEST(HostSettings, RealPaths) {
  auto l = service::LaunchdSettings();
  EXPECT_EQ(service::plistPath(l), "/Library/LaunchDaemons/com.korvalen.watch.plist");
  EXPECT_EQ(service::InstalledProgram(l), "/Library/Korvalen/korvalen");
  EXPECT_EQ(l.tool, "launchctl");
  auto s = service::SystemdSettings();
  EXPECT_EQ(service::unitPath(s), "/etc/systemd/system/korvalen.service");
  EXPECT_EQ(service::InstalledProgram(s), "/var/lib/korvalen/korvalen");
  EXPECT_EQ(s.tool, "systemctl");
  EXPECT_EQ(service::HostSettings().backend,
#ifdef __APPLE__
            Backend::kLaunchd
#else
            Backend::kSystemd
#endif
  );
}

}  // namespace
