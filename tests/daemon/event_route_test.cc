#include "daemon/event_route.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/action.h"
#include "actions/dispatch.h"
#include "base/fd.h"
#include "base/task_group.h"
#include "control/messages.h"
#include "control/socket_server.h"
#include "core/monitor.h"
#include "eventlog/event_log.h"
#include "fakes/detector_fakes.h"
#include "platform/unix_socket.h"
#include "support/hook_presenter.h"
#include "support/test_util.h"

namespace guard {
namespace {

using std::chrono::seconds;

// Answers ping alone; enough for clients to know they are being served.
class PingHandler : public control::CommandHandler {
 public:
  control::Response Handle(const control::Command&) override { return {.OK = true}; }
};

// An action that runs `body` (if any) and says when it has started.
class SignalAction : public actions::Action {
 public:
  std::function<void()> body;
  base::Status Fire(std::stop_token, const core::Event&) const override {
    {
      std::lock_guard lock(mu_);
      ++started_;
      cv_.notify_all();
    }
    if (body) body();
    return {};
  }
  std::string Name() const override { return "signal"; }
  // Waits until n firings have started, at most `limit`.
  bool AwaitStarts(int n, seconds limit = seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return started_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int started_ = 0;
};

using testutil::HookPresenter;

// A delivery over a monitor that is never started, with one signalling action; the test
// puts events on the monitor's queue as a trigger would. `server` and `log` may be null.
class Bench {
 public:
  Bench(control::SocketServer* server, eventlog::EventLog* log) {
    monitor_ = core::NewMonitor(
        {.Sensitivity = 0.05, .CooldownMs = 1000}, {}, std::make_unique<fakes::FakeMotionSource>(),
        std::make_unique<fakes::FakeLockMonitor>(), core::IncidentConfig{}, {});
    route_.emplace(EventRouteParts{.Stop = stop_.get_token(),
                                   .Monitor = monitor_.get(),
                                   .Actions = &holder_,
                                   .Tasks = &tasks_,
                                   .EventLog = log,
                                   .Server = server});
  }
  ~Bench() { Stop(); }

  void Run() {
    loop_ = std::jthread([this] { result_ = route_->Run(presenter_); });
  }
  void Stop() {
    stop_.request_stop();
    if (loop_.joinable()) {
      loop_.join();
      EXPECT_TRUE(result_.has_value());
    }
    tasks_.Wait();
  }
  bool Event(const char* type) {
    return monitor_->Events().TrySend(core::Event{
        .Timestamp = std::chrono::system_clock::now(), .Type = type, .Severity = "high"});
  }

  EventRoute& delivery() { return *route_; }
  SignalAction& action() { return *action_; }
  HookPresenter& presenter() { return presenter_; }

 private:
  std::stop_source stop_;
  std::unique_ptr<core::Monitor> monitor_;
  std::shared_ptr<SignalAction> action_ = std::make_shared<SignalAction>();
  actions::actionHolder holder_{{action_}};
  base::TaskGroup tasks_;
  HookPresenter presenter_;
  std::optional<EventRoute> route_;
  base::Status result_;
  std::jthread loop_;
};

// A control server on a temporary socket, and clients of it.
class Server {
 public:
  explicit Server(control::SocketServerOptions opts = {}) {
    opts.ConsoleUser = []() -> base::Result<platform::ConsoleUserInfo> {
      return base::Fail("nobody at the console");
    };
    server_.emplace(dir_.Join("korvalen.sock"), std::make_shared<PingHandler>(), opts);
    EXPECT_TRUE(server_->Start(stop_.get_token()));
  }
  ~Server() { server_->Stop(); }

  // A client that is served: it has had the reply to a ping.
  base::UniqueFd Client(bool read_reply = true) {
    auto fd = platform::DialUnix(dir_.Join("korvalen.sock"), seconds(2));
    EXPECT_TRUE(fd) << fd.error().text();
    const std::string ping = "{\"cmd\":\"ping\"}\n";
    EXPECT_EQ(::write(fd->get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    if (read_reply) {
      EXPECT_NE(ReadLine(fd->get()), "");
    }
    return std::move(*fd);
  }
  // The next line from a client, without its line feed; "" after 20 s.
  static std::string ReadLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fd, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  // Whether a line is waiting for the client.
  static bool Pending(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  control::SocketServer* get() { return &*server_; }
  std::string Join(const std::string& name) { return dir_.Join(name); }

 private:
  testutil::TempDir dir_;
  std::stop_source stop_;
  std::optional<control::SocketServer> server_;
};

// While the loop shows an event, its alarm has started already and neither the clients
// nor the log have it yet; then clients get the protocol message and the log the line.
TEST(EventRoute, AnEventsAlarmStartsFirstThenItIsShownThenBroadcastAndLogged) {
  Server server;
  base::UniqueFd client = server.Client();
  auto log = eventlog::NewEventLog(server.Join("log"));
  ASSERT_TRUE(log);
  Bench bench(server.get(), log->get());
  bool alarm_first = false, log_after = false, broadcast_after = false;
  bench.presenter().on_event = [&](const core::Event&) {
    alarm_first = bench.action().AwaitStarts(1);
    auto got = (*log)->ReadLast(1);
    log_after = got && got->empty();
    broadcast_after = !Server::Pending(client.get());
  };
  bench.Run();
  ASSERT_TRUE(bench.Event("lid_open"));
  std::string line = Server::ReadLine(client.get());
  EXPECT_TRUE(line.starts_with(R"({"type":"trigger_event","timestamp":")")) << line;
  EXPECT_TRUE(line.ends_with(R"("trigger":"lid_open","severity":"high"})")) << line;
  EXPECT_TRUE(fakes::WaitFor([&] {
    auto got = (*log)->ReadLast(1);
    return got && got->size() == 1;
  }));
  bench.Stop();
  EXPECT_TRUE(alarm_first) << "the alarm waited for the presentation";
  EXPECT_TRUE(log_after) << "logged before it was shown";
  EXPECT_TRUE(broadcast_after) << "broadcast before it was shown";
}

// A test event takes the same path but is not shown, and clients get the command's own
// record of it.
TEST(EventRoute, ATestEventIsAlarmedBroadcastAndLoggedButNotShown) {
  Server server;
  base::UniqueFd client = server.Client();
  auto log = eventlog::NewEventLog(server.Join("log"));
  ASSERT_TRUE(log);
  Bench bench(server.get(), log->get());
  int shown = 0;
  bench.presenter().on_event = [&](const core::Event&) { ++shown; };
  bench.Run();
  core::Event e{.Timestamp = std::chrono::system_clock::now(),
                .Type = "usb_disconnect",
                .Severity = "low",
                .Details = std::map<std::string, std::string>{{"test", "true"}}};
  ASSERT_TRUE(bench.delivery().Deliver(e, control::EventSink::Origin::kTest));
  EXPECT_EQ(Server::ReadLine(client.get()), control::buildBroadcastEvent(e));
  EXPECT_TRUE(bench.action().AwaitStarts(1));
  auto got = (*log)->ReadLast(5);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Trigger, "usb_disconnect");
  bench.Stop();
  EXPECT_EQ(shown, 0);
}

// Ten clients that never read, with their socket buffers full and a send limit of an
// hour, so any wait on them would hold the loop for hours: the event's alarm still
// starts at once, and the event still reaches the log.
TEST(EventRoute, AnEventsAlarmStartsWhileClientsNeverRead) {
  Server server({.IdleTimeout = std::chrono::hours(1), .SendTimeout = std::chrono::hours(1)});
  std::vector<base::UniqueFd> stalled;
  for (int i = 0; i < 10; ++i) stalled.push_back(server.Client(false));  // never read
  // Enough to fill every client's socket buffer, not their queues.
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) server.get()->BroadcastEncoded(R"({"pad":")" + pad + "\"}");
  auto log = eventlog::NewEventLog(server.Join("log"));
  ASSERT_TRUE(log);
  Bench bench(server.get(), log->get());
  bench.Run();
  ASSERT_TRUE(bench.Event("motion"));
  EXPECT_TRUE(bench.action().AwaitStarts(1)) << "the alarm waited on the clients";
  EXPECT_TRUE(fakes::WaitFor([&] {
    auto got = (*log)->ReadLast(1);
    return got && got->size() == 1;
  }));
}

// An event whose alarm cannot start is reported and the loop goes on; a test event is
// still broadcast and logged and its caller told; shutdown does not wait for the task
// that never ran.
TEST(EventRoute, AnAlarmWithoutAThreadIsReportedAndTheRestGoesOn) {
  testutil::LogCapture logs;
  testutil::TempDir dir;
  auto log = eventlog::NewEventLog(dir.Join("log"));
  ASSERT_TRUE(log);
  Bench bench(nullptr, log->get());
  bench.Run();
  {
    base::ScopedThreadStartFault fault([](std::string_view kind) { return kind == "task"; });
    ASSERT_TRUE(bench.Event("lid_open"));
    ASSERT_TRUE(fakes::WaitFor([&] { return logs.Has({"ERROR alarm actions not started"}); }));
    base::Status st = bench.delivery().Deliver(core::Event{.Type = "lid_close"},
                                               control::EventSink::Origin::kTest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "starting task thread: Resource temporarily unavailable");
  }
  EXPECT_TRUE(logs.Has({"ERROR alarm actions not started event=lid_open", "starting task thread:"}))
      << logs.Text();
  auto got = (*log)->ReadLast(5);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  ASSERT_TRUE(bench.Event("usb_connect"));
  EXPECT_TRUE(bench.action().AwaitStarts(1));
}

// A client sending 400 test events as fast as it can starts no more than the cap of
// firings at once.
TEST(EventRoute, ABurstOfTestEventsLeavesAtMostTheCapOfFirings) {
  Bench bench(nullptr, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, peak = 0;
  bool open = false;
  bench.action().body = [&] {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++inside);
    cv.notify_all();
    cv.wait_for(lock, seconds(30), [&] { return open; });
    --inside;
  };
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(
        bench.delivery().Deliver(core::Event{.Type = "motion"}, control::EventSink::Origin::kTest));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, seconds(20), [&] { return inside >= actions::kMaxConcurrentFirings; }));
    open = true;
    cv.notify_all();
  }
  bench.Stop();
  EXPECT_EQ(peak, actions::kMaxConcurrentFirings);
}

}  // namespace
}  // namespace guard
