// The daemon following a change of console user. Locked: the daemon's motion source
// looks for the fixed shared-memory ring.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/guard_owner.h"
#include "daemon/daemon.h"
#include "support/daemon_harness.h"
#include "support/fake_host.h"
#include "support/hook_presenter.h"
#include "support/test_util.h"

namespace guard {
namespace {

constexpr uint32_t kOtherUid = 65533;    // the owner who takes the console from kNobody
constexpr uint32_t kGreeterUid = 65532;  // a display manager's login screen

size_t LineCount(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return 0;
  std::string text = testutil::ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A client of uid kNobody on `path` in a child process: it pings, tells `ready`, waits for
// a byte on `go`, then sends `second`. Exit codes: 0 dropped, 1 the second command
// answered, 2.. a step before it failed.
pid_t ClientAsNobody(const std::string& path, int ready, int go, const char* second) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  return testutil::ForkAsNobody([=]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      return 2;
    }
    auto command = [fd](const char* line) -> bool {
      return ::send(fd, line, std::strlen(line), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(std::strlen(line));
    };
    // Whether a whole reply line arrives; false at the end of the stream.
    auto answered = [fd]() -> bool {
      char c;
      for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
      }
    };
    if (!command("{\"id\":\"1\",\"cmd\":\"ping\"}\n") || !answered()) return 3;
    char b = 1;
    if (::write(ready, &b, 1) != 1 || ::read(go, &b, 1) != 1) return 4;
    if (!command(second)) return 0;
    return answered() ? 1 : 0;
  });
}

// Two users with homes in a temporary directory and a seat the test hands from one to
// the other; the daemon is told it is not root, so its socket lives in the first user's
// configuration directory, and every piece of hardware is quiet.
class ConsoleSwitch : public ::testing::Test {
 protected:
  ConsoleSwitch() : home_env_("HOME", platform::Host::Default().RootHome()) {
    // The daemon asks for the console user's home only when its own is root's.
    ::chmod(base_.path().c_str(), 0755);
    users_[0] = {.name = "first", .uid = testutil::kNobody, .gid = testutil::kNobody};
    users_[1] = {.name = "second", .uid = kOtherUid, .gid = testutil::kNobody};
    users_[2] = {.name = "greeter", .uid = kGreeterUid, .gid = testutil::kNobody, .greeter = true};
    host_.SetRoot(false);
    host_.ConsoleUserAnswer = [this]() -> std::optional<platform::ConsoleUserInfo> {
      int at = seat_.load();
      if (at < 0) return std::nullopt;
      return users_[at];
    };
    host_.UserHomeAnswer = [this](const std::string& name) -> base::Result<std::string> {
      return base_.Join(name);
    };
    host_.ScreenLockAnswer = [] { return -1; };
    // The daemon looks at the console every second, as where nothing tells it of a login.
    host_.WatchConsoleAnswer = [](std::stop_token, const std::function<void()>&) { return false; };
    host_.PowerSourceAnswer = [] { return -1; };
    host_.ClamshellAnswer = [] { return -1; };
    host_.USBAnswer = [](platform::usb_device_info*, int) { return 0; };
  }

  std::string dir(int user) { return base_.Join(users_[user].name) + "/.korvalen"; }
  std::string socket() { return dir(0) + "/korvalen.sock"; }

  void writeConfig(int user, const std::string& text) {
    testutil::MakeDirs(dir(user));
    testutil::WriteFile(dir(user) + "/config.json", text, 0600);
  }
  // A configuration with no sound (test events fire the actions) and a sensitivity of
  // its own, by which the test tells whose configuration is live.
  static std::string quietConfig(double sensitivity) {
    config::Config c = config::DefaultConfig();
    c.Sensitivity = sensitivity;
    c.Actions.Sound.Enabled = false;
    return config::Encode(c, 2) + "\n";
  }

  std::unique_ptr<Daemon> open(const std::string& first_config) {
    writeConfig(0, first_config);
    config::Config effective = config::DefaultConfig();
    effective.Sensitivity = 0.9;
    effective.Actions.Sound.Enabled = false;
    auto d = Daemon::Open(effective, host_);
    EXPECT_TRUE(d) << (d ? "" : d.error().text());
    if (!d) return nullptr;
    EXPECT_TRUE(testutil::WaitForSocket(socket()));
    return std::move(*d);
  }

  std::optional<bool> armed(const std::string& path) {
    auto reply = testutil::Request(path, "status");
    if (!reply || !(*reply)["ok"].get<bool>()) return std::nullopt;
    return (*reply)["data"]["armed"].get<bool>();
  }
  uid_t socketOwner(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  // The daemon, with the first user's configuration directory theirs, as in their home.
  std::unique_ptr<Daemon> openInTheFirstUsersOwnHome() {
    testutil::MakeDirs(base_.Join("first"));
    EXPECT_EQ(::chown(base_.Join("first").c_str(), testutil::kNobody, testutil::kNobody), 0);
    writeConfig(0, quietConfig(0.9));
    EXPECT_EQ(::chown(dir(0).c_str(), testutil::kNobody, testutil::kNobody), 0);
    return open(quietConfig(0.9));
  }

  double liveSensitivity(const std::string& path) {
    auto reply = testutil::Request(path, "get_config");
    if (!reply || !(*reply)["ok"].get<bool>()) return -1;
    return (*reply)["data"]["sensitivity"].get<double>();
  }
  double liveSensitivity() {
    auto reply = testutil::Request(socket(), "get_config");
    if (!reply || !(*reply)["ok"].get<bool>()) return -1;
    return (*reply)["data"]["sensitivity"].get<double>();
  }

  testutil::TempDir base_;
  testutil::ScopedEnv home_env_;
  testutil::FakeHost host_;
  platform::ConsoleUserInfo users_[3];
  std::atomic<int> seat_{0};
};

TEST_F(ConsoleSwitch, LogConfigAndSavesFollowTheNewUser) {
  writeConfig(1, quietConfig(0.42));
  auto d = open(quietConfig(0.9));
  ASSERT_TRUE(d);
  const std::string first_log = dir(0) + "/events.jsonl";
  const std::string second_log = dir(1) + "/events.jsonl";

  ASSERT_TRUE(testutil::Request(socket(), "test_event"));
  EXPECT_EQ(LineCount(first_log), 1u);

  seat_ = 1;
  // The switch is noticed before this command runs: its line is the new user's.
  auto reply = testutil::Request(socket(), "test_event");
  ASSERT_TRUE(reply);
  EXPECT_TRUE((*reply)["ok"].get<bool>());
  EXPECT_EQ(LineCount(first_log), 1u);
  EXPECT_EQ(LineCount(second_log), 1u);
  EXPECT_DOUBLE_EQ(liveSensitivity(), 0.42);

  // A save goes to the new user's file; the first user's stays as it was.
  const std::string first_config = testutil::ReadFile(dir(0) + "/config.json");
  reply = testutil::Request(socket(), "set_config", nlohmann::json{{"sensitivity", 0.3}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE((*reply)["ok"].get<bool>()) << reply->dump();
  EXPECT_EQ(testutil::ReadFile(dir(0) + "/config.json"), first_config);
  EXPECT_NE(testutil::ReadFile(dir(1) + "/config.json").find("0.3"), std::string::npos);

  // Back to the first user: the log follows again.
  seat_ = 0;
  ASSERT_TRUE(testutil::Request(socket(), "test_event"));
  EXPECT_EQ(LineCount(first_log), 2u);
  EXPECT_EQ(LineCount(second_log), 1u);
  EXPECT_DOUBLE_EQ(liveSensitivity(), 0.9);
}

// No client comes or asks after the switch: the next event of the hardware still lands
// in the new user's home, never in the home of the user who left.
TEST_F(ConsoleSwitch, AnEventNobodyAskedForLandsInTheNewHome) {
  std::atomic<int> devices{0};
  std::atomic<int> polls{0};
  host_.USBAnswer = [&devices, &polls](platform::usb_device_info* out, int capacity) {
    ++polls;
    int n = std::min(devices.load(), capacity);
    for (int i = 0; i < n; ++i) {
      out[i] = {};
      out[i].vendor_id = 0x05ac;
      out[i].product_id = 0x12a8;
    }
    return n;
  };
  writeConfig(1, quietConfig(0.42));
  auto d = open(quietConfig(0.9));
  ASSERT_TRUE(d);
  testutil::HookPresenter presenter;  // shows nothing: the test reads the logs
  std::jthread loop([&] { (void)d->Run(presenter); });
  const std::string first_log = dir(0) + "/events.jsonl";
  const std::string second_log = dir(1) + "/events.jsonl";

  // The device arrives after the trigger has taken its list of what was there at start.
  ASSERT_TRUE(testutil::WaitFor([&] { return polls.load() > 0; }));
  seat_ = 1;
  devices = 1;
  ASSERT_TRUE(testutil::WaitFor([&] { return LineCount(second_log) == 1; }))
      << "first: " << LineCount(first_log);
  EXPECT_EQ(LineCount(first_log), 0u);
  EXPECT_NE(testutil::ReadFile(second_log).find("usb_connect"), std::string::npos);
  d->Stop();
}

// Whoever sits at a locked machine can "switch user" to the login screen. Neither that
// nor nobody at the console has settings to follow: the owner's stay in force (sound,
// keep-awake and all), nothing is logged in the login screen's home, and the next user
// who logs in brings their own.
TEST_F(ConsoleSwitch, TheLoginScreenAndNobodyKeepTheSettingsInForce) {
  writeConfig(1, quietConfig(0.42));
  writeConfig(2, quietConfig(0.1));
  auto d = open(quietConfig(0.9));
  ASSERT_TRUE(d);
  ASSERT_DOUBLE_EQ(liveSensitivity(), 0.9);
  for (int seat : {-1, 2}) {
    seat_ = seat;
    EXPECT_DOUBLE_EQ(liveSensitivity(), 0.9) << "seat " << seat;
    ASSERT_TRUE(testutil::Request(socket(), "test_event"));
  }
  EXPECT_EQ(LineCount(dir(2) + "/events.jsonl"), 0u);
  seat_ = 1;
  EXPECT_DOUBLE_EQ(liveSensitivity(), 0.42);
}

TEST_F(ConsoleSwitch, NewUsersUnreadableConfigGivesDefaultsNotThePreviousOnes) {
  writeConfig(1, "{ not json");
  auto d = open(quietConfig(0.9));
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(liveSensitivity(), 0.9);
  seat_ = 1;
  EXPECT_DOUBLE_EQ(liveSensitivity(), config::DefaultConfig().Sensitivity);
}

// The attacker holds the console when the daemon starts and keeps a connection open;
// the owner then takes the console. The attacker's next command gets no answer and
// changes nothing.
TEST_F(ConsoleSwitch, PreviousUsersClientIsDroppedBeforeItsNextCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto d = openInTheFirstUsersOwnHome();
  ASSERT_TRUE(d);

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t attacker = ClientAsNobody(socket(), ready[1], go[0], "{\"id\":\"2\",\"cmd\":\"disarm\"}\n");
  ::close(ready[1]);
  ::close(go[0]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_TRUE(testutil::Request(socket(), "arm"));

  seat_ = 1;
  b = 1;
  ASSERT_EQ(::write(go[1], &b, 1), 1);
  EXPECT_EQ(testutil::WaitChild(attacker), 0);
  ::close(ready[0]);
  ::close(go[1]);

  auto status = testutil::Request(socket(), "status");
  ASSERT_TRUE(status);
  // The attacker's disarm never ran. Whether the guard is armed also waits for the lock
  // monitor's first look, which runs on its own task and may come after the owner's
  // configuration (only when locked) is loaded.
  EXPECT_TRUE((*status)["data"]["enabled"].get<bool>()) << status->dump();
  EXPECT_TRUE(testutil::WaitFor([&] {
    status = testutil::Request(socket(), "status");
    return status && (*status)["data"]["armed"].get<bool>();
  })) << (status ? status->dump() : "no status");
  // The socket is the owner's now.
  struct stat st{};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A thief at the locked machine chooses "switch user": the login screen's session is
// active and unlocked. The guard stays armed and the owner's, the owner's client keeps
// its connection, and the login screen's account cannot even connect.
TEST_F(ConsoleSwitch, TheLoginScreenNeitherDisarmsNorTakesTheGuardOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  std::atomic<int> owner_locked{0};
  host_.ScreenLockAnswer = [&] {
    const int at = seat_.load();
    if (at < 0) return -1;
    return at == 0 ? owner_locked.load() : 0;  // a login screen is never locked
  };
  auto d = openInTheFirstUsersOwnHome();
  ASSERT_TRUE(d);
  ASSERT_TRUE(testutil::WaitFor([&] { return armed(socket()) == false; }));
  owner_locked = 1;
  ASSERT_TRUE(testutil::WaitFor([&] { return armed(socket()) == true; }));

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t owners_client =
      ClientAsNobody(socket(), ready[1], go[0], "{\"id\":\"2\",\"cmd\":\"status\"}\n");
  ::close(ready[1]);
  ::close(go[0]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  seat_ = 2;
  // A command makes the daemon look at the console at once; the lock monitor's polls
  // follow within a second each.
  EXPECT_EQ(armed(socket()), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(armed(socket()), true);
  EXPECT_EQ(socketOwner(socket()), testutil::kNobody);
  EXPECT_DOUBLE_EQ(liveSensitivity(), 0.9);

  // The login screen's account: the socket is not theirs to open.
  const std::string path = socket();
  EXPECT_EQ(testutil::RunAs(kGreeterUid, kGreeterUid,
                            [&] {
                              auto reply = testutil::Request(path, "get_config");
                              return reply ? 1 : 0;
                            }),
            0);

  b = 1;
  ASSERT_EQ(::write(go[1], &b, 1), 1);
  EXPECT_EQ(testutil::WaitChild(owners_client), 1) << "the owner's client was dropped";
  ::close(ready[0]);
  ::close(go[1]);

  // The owner back at the machine and unlocked: disarmed again.
  owner_locked = 0;
  seat_ = 0;
  EXPECT_TRUE(testutil::WaitFor([&] { return armed(socket()) == false; }));
}

// A new owner who logs in gets the socket at once, without waiting for a command or the
// server's own slow check.
TEST_F(ConsoleSwitch, ANewOwnerIsFollowedWithoutACommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  auto d = open(quietConfig(0.9));
  ASSERT_TRUE(d);
  ASSERT_TRUE(testutil::WaitFor([&] { return socketOwner(socket()) == testutil::kNobody; }));
  seat_ = 1;
  EXPECT_TRUE(testutil::WaitFor([&] { return socketOwner(socket()) == kOtherUid; },
                                std::chrono::seconds(5)));
}

// A reboot: root's daemon starts with no $HOME and only a login screen at the console.
// With no owner ever it guards with the defaults; with a remembered owner whose home
// cannot be read yet, with the copy of their configuration; once the owner logs in, with
// the file in their home.
TEST_F(ConsoleSwitch, RootGuardsAfterABootWithNobodyLoggedIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root daemon hands its socket over";
  testutil::TempDir daemon_dir;
  host_.SetRoot(true);
  host_.DaemonDirAnswer = [&] { return daemon_dir.path(); };
  testutil::ScopedEnv no_home("HOME", std::nullopt);
  const std::string root_socket = daemon_dir.Join("korvalen.sock");

  seat_ = 2;
  {
    auto d = Daemon::Open(config::Overrides{}, host_);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE(testutil::WaitForSocket(root_socket));
    EXPECT_DOUBLE_EQ(liveSensitivity(root_socket), config::DefaultConfig().Sensitivity);
    EXPECT_TRUE(testutil::WaitFor([&] { return armed(root_socket) == true; }));
  }

  // The first user was the owner in an earlier run and had a sensitivity of 0.33.
  seat_ = 0;
  {
    core::GuardOwner earlier(host_, daemon_dir.path());
    ASSERT_TRUE(earlier.Decide());
    config::Config kept = config::DefaultConfig();
    kept.Sensitivity = 0.33;
    earlier.KeepConfig(kept);
  }
  seat_ = 2;
  auto d = Daemon::Open(config::Overrides{}, host_);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(testutil::WaitForSocket(root_socket));
  EXPECT_DOUBLE_EQ(liveSensitivity(root_socket), 0.33);
  EXPECT_TRUE(testutil::WaitFor([&] { return armed(root_socket) == true; }));
  EXPECT_EQ(socketOwner(root_socket), testutil::kNobody);  // the owner's, not the greeter's

  // The owner logs in: their home is readable and holds 0.44.
  writeConfig(0, quietConfig(0.44));
  seat_ = 0;
  EXPECT_TRUE(testutil::WaitFor([&] { return liveSensitivity(root_socket) == 0.44; }));
  ASSERT_TRUE(testutil::Request(root_socket, "test_event"));
  EXPECT_EQ(LineCount(dir(0) + "/events.jsonl"), 1u);
}

}  // namespace
}  // namespace guard
