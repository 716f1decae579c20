// The daemon end to end: the real binary, a fake sysfs tree, its standard output, its
// event log and its control socket. Every watch reads the fixed ring
// /dev/shm/vib_detect_shm when one exists, so these tests share the lock of the tests
// that write it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"
#include "support/test_util.h"
#include "version.h"

namespace {

using nlohmann::json;
using testutil::Daemon;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_MACOS("the daemon on a fake sysfs tree and systemd seat");
    ::chmod(home_.path().c_str(), 0777);
    testutil::WriteFile(Sys("sys/class/power_supply/AC/type"), "Mains\n");
    testutil::WriteFile(Sys("sys/class/power_supply/AC/online"), "1\n");
    testutil::MakeDirs(Sys("sys/bus/usb/devices"));
    // Runs as an unprivileged user, as a person at the terminal would.
    if (::geteuid() == 0) user_ = std::pair<uid_t, gid_t>{65534, 65534};
  }

  std::string Sys(const std::string& rel) { return home_.Join("sysroot/" + rel); }
  std::string Dir() { return home_.Join(".korvalen"); }
  std::string Socket() { return Dir() + "/korvalen.sock"; }

  std::unique_ptr<Daemon> Start(std::vector<std::string> args = {"watch", "--stdio"}) {
    auto d = std::make_unique<Daemon>(
        args,
        std::vector<std::string>{"HOME=" + home_.path(), "KORVALEN_SYSROOT=" + Sys(""),
                                 "PATH=/nonexistent"},
        user_);
    return d;
  }

  static auto Type(const std::string& t) {
    return [t](const json& v) { return v.value("type", "") == t; };
  }

  testutil::TempDir home_;
  std::optional<std::pair<uid_t, gid_t>> user_;
};

TEST_F(Watch, StdioStartsAndShutsDownCleanly) {
  // A save cut short (kill -9) left its temporary file; the daemon clears it at start.
  const std::string stale = Dir() + "/.config.json.0badf00d.tmp";
  testutil::WriteFile(stale, "{");
  if (user_) {
    ASSERT_EQ(::chown(Dir().c_str(), user_->first, user_->second), 0);
  }
  auto d = Start();
  auto first = d->NextLine();
  ASSERT_TRUE(first) << d->Stderr();
  auto started = json::parse(*first);
  EXPECT_EQ(started["type"], "started");
  EXPECT_EQ(started["version"], KORVALEN_VERSION);
  ASSERT_TRUE(testutil::WaitForSocket(Socket()));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/events.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(stale));

  // A second daemon on the same path is refused without disturbing the first.
  auto second = Start();
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Stderr().find("Error: a Korvalen daemon is already listening on " + Socket()),
            std::string::npos)
      << second->Stderr();
  EXPECT_TRUE(testutil::WaitForSocket(Socket(), std::chrono::milliseconds(500)));

  EXPECT_EQ(d->Terminate(), 0);
  std::optional<std::string> last, line;
  while ((line = d->NextLine(std::chrono::seconds(2)))) last = line;
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(*last)["type"], "shutdown");
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(Watch, StdioReaderGoingAwayEndsTheDaemonInOrder) {
  auto d = Start();
  ASSERT_TRUE(d->NextLine());
  // With nobody at the console the guard arms itself; once it has, a disarm is sure to
  // publish a status line.
  ASSERT_TRUE(d->NextMatching(Type("status"))) << d->Stderr();
  ASSERT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
  d->CloseStdout();
  // The next line written (the status of this disarm) finds no reader. The daemon may
  // already be closing its clients when the reply would go out, so it is not awaited.
  (void)testutil::Request(Socket(), "disarm");
  EXPECT_EQ(d->Wait(), 0) << d->Stderr();
  EXPECT_NE(d->Stderr().find("standard output closed, shutting down"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Socket()));  // shutdown ran
}

// A reload that races a stop (systemctl reload during systemctl stop) must neither reach
// a monitor being torn down nor end the daemon by the hang-up: it still exits cleanly.
TEST_F(Watch, HangUpsDuringShutdownAreHarmless) {
  auto d = Start();
  ASSERT_TRUE(d->NextLine()) << d->Stderr();
  ASSERT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
  std::atomic<bool> exited{false};
  std::jthread hangups([&] {
    while (!exited) {
      ::kill(d->pid(), SIGHUP);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // reloads under way
  ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
  // Waits for the end without reaping, so that no hang-up can reach a reused pid.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(d->pid()), &info, WEXITED | WNOWAIT), 0);
  exited = true;
  hangups.join();
  EXPECT_EQ(d->Wait(), 0) << d->Stderr();
  EXPECT_NE(d->Stderr().find("SIGHUP received, reloading config"), std::string::npos);
}

TEST_F(Watch, TerminalModeLogsWatchingWithTheEffectiveSettings) {
  auto d = Start({"watch", "--cooldown", "500"});
  ASSERT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
  EXPECT_EQ(d->Terminate(), 0);
  std::string err = d->Stderr();
  EXPECT_NE(err.find("INFO watching sensitivity=0.05 cooldown_ms=500 only_when_locked=true"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INFO shutting down, draining in-flight actions"), std::string::npos);
  EXPECT_EQ(d->NextLine(std::chrono::milliseconds(200)), std::nullopt);  // nothing on stdout
}

TEST_F(Watch, ControlCommandsAgainstTheRunningDaemon) {
  auto d = Start();
  ASSERT_TRUE(d->NextLine());
  ASSERT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();

  auto ping = testutil::Request(Socket(), "ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, json::parse(R"({"id":"t-1","ok":true})"));

  auto status = testutil::Request(Socket(), "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["data"]["version"], KORVALEN_VERSION);
  EXPECT_FALSE((*status)["data"].contains("open_incident"));

  auto arm = testutil::Request(Socket(), "disarm");
  EXPECT_EQ((*arm)["data"], json::parse(R"({"armed":false,"enabled":false})"));

  std::vector<json> broadcasts;
  auto test =
      testutil::Request(Socket(), "test_event", json{{"trigger", "power_disconnect"}}, &broadcasts);
  ASSERT_TRUE(test);
  EXPECT_EQ((*test)["data"]["simulated"], true);
  EXPECT_EQ((*test)["data"]["event"]["Type"], "power_disconnect");
  // The test event's broadcast comes before the reply (the status broadcast of the
  // disarm above may come too).
  std::erase_if(broadcasts, [](const json& b) { return b["type"] == "status"; });
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0]["type"], "trigger_event");

  auto events = testutil::Request(Socket(), "get_events");
  ASSERT_TRUE(events);
  ASSERT_TRUE((*events)["data"].is_array());
  EXPECT_EQ((*events)["data"].back()["trigger"], "power_disconnect");
  auto exported = testutil::Request(Socket(), "export_events", json{{"trigger", "motion"}});
  EXPECT_EQ((*exported)["data"]["count"], 0);
  EXPECT_EQ((*exported)["data"]["filters"]["trigger"], "motion");

  auto set = testutil::Request(Socket(), "set_config", json{{"cooldown_ms", 5000}});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["ok"], true) << set->dump();
  EXPECT_EQ((*set)["data"]["cooldown_ms"], 5000);
  auto profile = testutil::Request(Socket(), "apply_profile", json{{"profile", "tranquil"}});
  EXPECT_EQ((*profile)["data"]["config"]["sensitivity"], 0.15);
  auto saved = json::parse(testutil::ReadFile(Dir() + "/config.json"));
  EXPECT_EQ(saved["profile"], "tranquil");
  EXPECT_EQ(saved["cooldown_ms"], 3000);

  auto ack = testutil::Request(Socket(), "acknowledge_incident");
  EXPECT_EQ((*ack)["error"], "no open incident");
  auto unknown = testutil::Request(Socket(), "Ping");
  EXPECT_EQ((*unknown)["error"], "unknown command: Ping");

  // The control client prints the reply sorted and indented.
  auto ctl = testutil::RunProcess({testutil::KorvalenBinary(), "control", "ping"},
                                  {"HOME=" + home_.path()});
  EXPECT_EQ(ctl.status, 0) << ctl.err;
  EXPECT_EQ(ctl.out, "{\n  \"id\": \"ctl-1\",\n  \"ok\": true\n}\n");
  EXPECT_EQ(d->Terminate(), 0);
}

TEST_F(Watch, ChargerAndUsbWithinFiveSecondsOpenAnIncident) {
  auto d = Start();
  ASSERT_TRUE(d->NextLine());
  ASSERT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
  testutil::Listener client(Socket());
  ASSERT_TRUE(client.connected());
  // The triggers' first polls have seen the charger plugged in and no USB device.
  for (int i = 0; i < 500; ++i) {
    std::string err = d->Stderr();
    if (err.find("power trigger started on_ac=true") != std::string::npos &&
        err.find("usb trigger started devices=0") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testutil::WriteFile(Sys("sys/class/power_supply/AC/online"), "0\n");
  auto power = d->NextMatching(Type("trigger_event"));
  ASSERT_TRUE(power) << d->Stderr();
  EXPECT_EQ((*power)["trigger"], "power_disconnect");

  testutil::WriteFile(Sys("sys/bus/usb/devices/1-1/idVendor"), "05ac\n");
  testutil::WriteFile(Sys("sys/bus/usb/devices/1-1/idProduct"), "12a8\n");
  testutil::WriteFile(Sys("sys/bus/usb/devices/1-1/product"), "Thief Key\n");
  auto usb = d->NextMatching(Type("trigger_event"));
  ASSERT_TRUE(usb);
  EXPECT_EQ((*usb)["trigger"], "usb_connect");
  auto opened = d->NextMatching(Type("incident_start"));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["triggers"], json::parse(R"(["power_disconnect","usb_connect"])"));

  // The socket client saw the events, the incident and the capture request.
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "capture_request") {
    auto m = client.Next();
    ASSERT_TRUE(m) << ::testing::PrintToString(seen);
    if ((*m)["type"] != "status") seen.push_back((*m)["type"]);  // arming may come first
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"trigger_event", "trigger_event", "incident_start",
                                            "capture_request"}));

  auto status = testutil::Request(Socket(), "status");
  EXPECT_EQ((*status)["data"]["open_incident"]["incident_id"], (*opened)["incident_id"]);
  auto ack = testutil::Request(Socket(), "acknowledge_incident");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["data"]["reason"], "acknowledged") << ack->dump();
  auto closed = d->NextMatching(Type("incident_end"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "acknowledged");

  EXPECT_EQ(d->Terminate(), 0);
  std::string log = testutil::ReadFile(Dir() + "/events.jsonl");
  EXPECT_NE(log.find("\"trigger\":\"power_disconnect\""), std::string::npos);
  EXPECT_NE(log.find("\"type\":\"incident_start\""), std::string::npos);
  EXPECT_NE(log.find("\"type\":\"incident_end\""), std::string::npos);
}

// Every long-lived thread carries the name of its part, so `top -H` tells which part
// costs what; the main thread alone keeps the program's name. ThreadSanitizer starts a
// thread of its own in the daemon, which keeps the program's name too.
TEST_F(Watch, ThreadsCarryTheNamesOfTheirParts) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kMainNamed = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  constexpr size_t kMainNamed = 2;
#else
  constexpr size_t kMainNamed = 1;
#endif
#else
  constexpr size_t kMainNamed = 1;
#endif
  auto d = Start();
  ASSERT_TRUE(d->NextLine());
  ASSERT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
  const std::string tasks = "/proc/" + std::to_string(d->pid()) + "/task";
  // No thread only forwards: neither motion events nor SIGHUP cross one of their own.
  const std::vector<std::string> parts = {"kv-detector", "kv-power",   "kv-usb",        "kv-lid",
                                          "kv-control",  "kv-signals", "kv-login_audit"};
  auto settled = [&](const std::multiset<std::string>& names) {
    for (const std::string& part : parts) {
      if (names.count(part) != 1) return false;
    }
    return names.count("korvalen") == kMainNamed && names.count("kv-control-job") == 2;
  };
  // A new thread bears its creator's name until it names itself, and the trigger tasks
  // start around the socket: the names are read until they settle.
  std::multiset<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.clear();
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
      std::string comm = testutil::ReadFile(t.path().string() + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.insert(comm);
    }
    if (settled(names)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::string& part : parts) EXPECT_EQ(names.count(part), 1u) << part;
  for (const char* gone : {"kv-motion", "kv-sighup"}) EXPECT_EQ(names.count(gone), 0u) << gone;
  EXPECT_EQ(names.count("kv-control-job"), 2u) << "the control socket's two workers";
  EXPECT_EQ(names.count("korvalen"), kMainNamed) << testing::PrintToString(names);
  EXPECT_EQ(d->Terminate(), 0);
}

}  // namespace
