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

#include <gtest/gtest.h>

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
     {"list com.korvalen.watch"},
     {"bootout system {file}"},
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
    // Records each call as one line; "list" and "is-active" succeed while the marker
    // "loaded" exists; a call whose first word has a "fail-<word>" marker fails.
    testutil::WriteScript(root_.Join(std::string("bin/") + GetParam().tool),
                          "echo \"$*\" >> '" + root_.Join("calls") +
                              "'\n"
                              "case \"$1\" in list|is-active) [ -e '" +
                              root_.Join("loaded") +
                              "' ]; exit $?;; esac\n"
                              "if [ -e '" +
                              root_.Join("fail-") +
                              "'\"$1\" ]; then echo \"$1 refused\" >&2; exit 3; fi\n");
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
