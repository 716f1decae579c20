// `korvalen notify` end to end: the real binary following a real `korvalen watch` on a
// fake sysfs tree, delivering to an HTTP server in the test. The watch reads the fixed
// ring /dev/shm/vib_detect_shm when one exists, hence the lock.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"
#include "support/http_server.h"
#include "support/test_util.h"

namespace {

using nlohmann::json;
using testutil::Daemon;

// Distinctive text makes a leak findable: the first test searches everything notify wrote to
// standard error for this string and for the topic, and expects neither.
constexpr const char* kHookSecret = "S3CRET-HOOK-KEY";
constexpr const char* kTopic = "S3CRET-TOPIC";

// Each test gets its own home directory and HTTP server, and both daemons run as user_. The order
// matters: WriteConfig first, as it creates the configuration directory and hands it to that user,
// then StartWatch, then StartNotify, and only then OpenIncident. The daemons are locals of the
// test body, so they are gone before the server and the home directory are destroyed.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_MACOS("the daemon on a fake sysfs tree");
#ifndef KORVALEN_TEST_HAVE_NOTIFY_NET
    GTEST_SKIP() << "built without libcurl and OpenSSL";
#endif
    ::chmod(home_.path().c_str(), 0777);
    testutil::WriteFile(Sys("sys/class/power_supply/AC/type"), "Mains\n");
    // On mains and with no USB device is the resting state; OpenIncident then produces both
    // changes from it.
    testutil::WriteFile(Sys("sys/class/power_supply/AC/online"), "1\n");
    testutil::MakeDirs(Sys("sys/bus/usb/devices"));
    // Only root can start the daemons as somebody else; for an ordinary caller user_ stays empty
    // and they run as the caller.
    if (::geteuid() == 0) user_ = std::pair<uid_t, gid_t>{testutil::kNobody, testutil::kNobody};
  }

  void WriteConfig(bool with_ntfy) {
    // Starts from the default configuration and replaces only the delivery sections, so every
    // other setting keeps its default.
    json c =
        json::parse(testutil::ReadFile(std::string(KORVALEN_TEST_DATA) + "/default_config.json"));
    c["actions"]["webhook"] = {
        {"enabled", true}, {"url", server_.Url() + "/hook"}, {"secret", kHookSecret}};
    if (with_ntfy) {
      // Both channels point at the same server and are told apart by path: /hook for the webhook,
      // a slash and the topic for ntfy.
      c["actions"]["ntfy"] = {{"enabled", true}, {"topic", kTopic}, {"server", server_.Url()}};
    }
    testutil::MakeDirs(Dir());
    testutil::WriteFile(Dir() + "/config.json", c.dump(2), 0600);
    // The file is written by root with mode 0600, so without the change of owner the unprivileged
    // daemons could not read it; the directory must be theirs too, since the socket is created
    // there.
    if (user_) {
      ::chown(Dir().c_str(), user_->first, user_->second);
      ::chown((Dir() + "/config.json").c_str(), user_->first, user_->second);
    }
  }

  std::string Sys(const std::string& rel) { return home_.Join("sysroot/" + rel); }
  std::string Dir() { return home_.Join(".korvalen"); }
  std::string Socket() { return Dir() + "/korvalen.sock"; }
  std::vector<std::string> Env() {
    return {"HOME=" + home_.path(), "KORVALEN_SYSROOT=" + Sys(""), "PATH=/nonexistent"};
  }

  std::unique_ptr<Daemon> StartWatch() {
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"watch", "--stdio"}, Env(), user_);
    EXPECT_TRUE(d->NextLine());
    EXPECT_TRUE(testutil::WaitForSocket(Socket())) << d->Stderr();
    // The socket alone is not enough: these log lines show that both triggers have recorded their
    // starting state. A file changed earlier could be taken for that state and not for an event.
    EXPECT_TRUE(testutil::WaitFor([&] {
      std::string err = d->Stderr();
      return err.find("power trigger started on_ac=true") != std::string::npos &&
             err.find("usb trigger started devices=0") != std::string::npos;
    }));
    return d;
  }
  std::unique_ptr<Daemon> StartNotify() {
    auto n = std::make_unique<Daemon>(std::vector<std::string>{"notify"}, Env(), user_);
    // Returning only once notify is attached ensures that an incident opened next happens while it
    // is listening.
    EXPECT_TRUE(testutil::WaitFor([&] {
      return n->Stderr().find("following the daemon") != std::string::npos;
    })) << n->Stderr();
    return n;
  }
  // Charger out and a USB device in within five seconds: an incident.
  void OpenIncident(Daemon& watch) {
    testutil::WriteFile(Sys("sys/class/power_supply/AC/online"), "0\n");
    testutil::WriteFile(Sys("sys/bus/usb/devices/1-1/idVendor"), "05ac\n");
    testutil::WriteFile(Sys("sys/bus/usb/devices/1-1/idProduct"), "12a8\n");
    // ASSERT_TRUE returns from the enclosing function without a value, so this helper is void,
    // while the two that return a Daemon use EXPECT_TRUE.
    ASSERT_TRUE(watch.NextMatching([](const json& v) { return v["type"] == "incident_start"; }))
        << watch.Stderr();
  }
  // Parses the webhook bodies afresh on each call, in the order the server lists its requests, and
  // skips the ntfy ones, whose bodies are not parsed.
  std::vector<json> Hooks() {
    std::vector<json> out;
    for (const auto& r : server_.Requests()) {
      if (r.target == "/hook") out.push_back(json::parse(r.body));
    }
    return out;
  }

  testutil::TempDir home_;
  testutil::HttpServer server_;
  std::optional<std::pair<uid_t, gid_t>> user_;
};

TEST_F(Notify, AnIncidentAndItsAcknowledgementSendOneMessageEach) {
  WriteConfig(/*with_ntfy=*/true);
  auto watch = StartWatch();
  auto notify = StartNotify();
  OpenIncident(*watch);
  // One incident on two channels makes two requests. Waiting for them before acknowledging keeps
  // the start messages ahead of the end messages, which bring the total to four.
  ASSERT_TRUE(server_.WaitForRequests(2)) << notify->Stderr();
  auto ack = testutil::Request(Socket(), "acknowledge_incident");
  ASSERT_TRUE(ack && (*ack)["ok"] == true) << (ack ? ack->dump() : "no reply");
  ASSERT_TRUE(server_.WaitForRequests(4)) << notify->Stderr();

  auto hooks = Hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0]["kind"], "incident_start");
  // The two triggers are polled apart, so either may come first.
  auto triggers = hooks[0]["event"]["triggers"].get<std::vector<std::string>>();
  std::sort(triggers.begin(), triggers.end());
  EXPECT_EQ(triggers, (std::vector<std::string>{"power_disconnect", "usb_connect"}));
  EXPECT_EQ(hooks[1]["kind"], "incident_end");
  EXPECT_EQ(hooks[1]["event"]["reason"], "acknowledged");
  int ntfy = 0;
  for (const auto& r : server_.Requests()) {
    if (r.target != std::string("/") + kTopic) continue;
    ++ntfy;
    // Relies on arrival order: the first ntfy request is the incident's start, with high priority,
    // and the second its end.
    EXPECT_EQ(r.Header("priority"), ntfy == 1 ? "high" : "default");
  }
  EXPECT_EQ(ntfy, 2);

  EXPECT_EQ(notify->Terminate(), 0);
  EXPECT_EQ(watch->Terminate(), 0);
  // Counted again after both processes have exited, so a late duplicate would show up here.
  EXPECT_EQ(server_.Requests().size(), 4u);  // nothing more than the two messages each
  for (const char* secret : {kHookSecret, kTopic}) {
    EXPECT_EQ(notify->Stderr().find(secret), std::string::npos) << notify->Stderr();
  }
}

TEST_F(Notify, AMessageSpooledWhenKilledIsDeliveredAfterRestart) {
  WriteConfig(/*with_ntfy=*/false);
  // Set before the incident, so that each delivery attempt fails and the message stays in the
  // spool.
  server_.SetDefault({500});
  auto watch = StartWatch();
  auto notify = StartNotify();
  OpenIncident(*watch);
  ASSERT_TRUE(server_.WaitForRequests(1)) << notify->Stderr();
  ::kill(notify->pid(), SIGKILL);
  // Once the killed process is reaped it can send nothing more, which keeps the count taken below
  // steady.
  notify->Wait();
  const std::string id = server_.Requests()[0].Header("x-korvalen-delivery");

  server_.SetDefault({200});
  // Retries may have made more than one request before the kill. With two already in, the wait is
  // for a third, which only the restarted process can send.
  const size_t before = server_.Requests().size();
  auto again = StartNotify();
  ASSERT_TRUE(server_.WaitForRequests(before + 1)) << again->Stderr();
  auto last = server_.Requests().back();
  // The same delivery id shows that the old message was resumed and not a new one made.
  EXPECT_EQ(last.Header("x-korvalen-delivery"), id);
  EXPECT_EQ(json::parse(last.body)["kind"], "incident_start");
  // The server records a request before notify has dealt with the reply, so the spool may empty a
  // moment later.
  EXPECT_TRUE(
      testutil::WaitFor([&] { return std::filesystem::is_empty(Dir() + "/notify-spool"); }));
  EXPECT_EQ(again->Terminate(), 0);
  EXPECT_EQ(watch->Terminate(), 0);
}

TEST_F(Notify, ADaemonRestartLosesNoIncidentMessage) {
  WriteConfig(/*with_ntfy=*/false);
  auto watch = StartWatch();
  auto notify = StartNotify();
  OpenIncident(*watch);
  ASSERT_TRUE(server_.WaitForRequests(1)) << notify->Stderr();
  EXPECT_EQ(watch->Terminate(), 0);

  // The machine as it was, and a new daemon: notify finds it again by itself.
  testutil::WriteFile(Sys("sys/class/power_supply/AC/online"), "1\n");
  std::filesystem::remove_all(Sys("sys/bus/usb/devices/1-1"));
  watch = StartWatch();
  // The same notify process runs throughout and its standard error accumulates: the first
  // attachment counts one, the reconnection makes it two. Searching on from at + 1 avoids finding
  // the same match again.
  auto followings = [&] {
    std::string err = notify->Stderr();
    size_t n = 0;
    for (size_t at = err.find("following the daemon"); at != std::string::npos;
         at = err.find("following the daemon", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return followings() >= 2; })) << notify->Stderr();
  OpenIncident(*watch);
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto hooks = Hooks();
    return hooks.size() >= 2 && hooks.back()["kind"] == "incident_start";
  })) << notify->Stderr();
  // Comparing the whole list, not just its last entry, also catches an extra message sent between
  // the two incidents.
  std::vector<std::string> kinds;
  for (const auto& h : Hooks()) kinds.push_back(h["kind"]);
  // Back within the minute: no "stopped guarding" in between.
  EXPECT_EQ(kinds, (std::vector<std::string>{"incident_start", "incident_start"}));
  EXPECT_EQ(notify->Terminate(), 0);
  EXPECT_EQ(watch->Terminate(), 0);
}

TEST_F(Notify, RefusesToRunAsRootAndControlFollowPrintsBroadcasts) {
  if (::geteuid() == 0) {
    auto r = testutil::RunProcess({testutil::KorvalenBinary(), "notify"}, {"HOME=" + home_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not as root"), std::string::npos) << r.err;
  }
  WriteConfig(false);
  auto watch = StartWatch();
  auto follow = std::make_unique<Daemon>(std::vector<std::string>{"control", "--follow", "status"},
                                         Env(), user_);
  // First the reply, as `control` prints it, then each broadcast on a line of its own.
  std::string reply;
  while (auto line = follow->NextLine()) {
    reply += *line + "\n";
    // The reply is indented over several lines, so only its outermost closing brace stands alone
    // at the left margin; that of a nested object has spaces before it and does not end the loop.
    if (*line == "}") break;
  }
  EXPECT_NE(reply.find("\"id\": \"ctl-1\""), std::string::npos) << reply;
  // Sent over a separate connection, so the follower can learn of the event only through the
  // broadcast.
  ASSERT_TRUE(testutil::Request(Socket(), "test_event", json{{"trigger", "power_disconnect"}}));
  auto line = follow->NextMatching([](const json& v) { return v["type"] == "trigger_event"; });
  ASSERT_TRUE(line) << follow->Stderr();
  EXPECT_EQ((*line)["trigger"], "power_disconnect");
  EXPECT_EQ(follow->Terminate(), 0);
  EXPECT_EQ(watch->Terminate(), 0);
}

}  // namespace
