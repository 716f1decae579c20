#include "control/socket_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/fd.h"
#include "base/task_group.h"
#include "core/console_user.h"
#include "platform/unix_socket.h"
#include "support/test_util.h"

namespace control {
namespace {

using testutil::WaitFor;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kPong = R"({"ok":true,"data":{"pong":true}})";
constexpr uint32_t kNobody = 65534;

std::string Pong(std::string_view id) {
  return fmt::format(R"({{"id":"{}","ok":true,"data":{{"pong":true}}}})", id);
}

class TestHandler : public CommandHandler {
 public:
  Response Handle(const Command& c) override {
    if (c.Cmd == "ping") {
      // The server replaces the id with the request's.
      return {.ID = "not-this", .OK = true, .Data = [](base::json::Writer& w) {
                w.BeginObject().Field("pong", true).EndObject();
              }};
    }
    if (c.Cmd == "echo") {
      std::string raw = c.Data.value_or("[absent]");
      return {.OK = true, .Data = [raw](base::json::Writer& w) { w.String(raw); }};
    }
    if (c.Cmd == "slow") {
      std::this_thread::sleep_for(20ms);
      return {.OK = true};
    }
    if (c.Cmd == "bcast") {
      server->Broadcast(
          [](base::json::Writer& w) { w.BeginObject().Field("type", "test_event").EndObject(); });
      return {.OK = true};
    }
    if (c.Cmd == "throw") throw std::runtime_error("boom");
    return {.OK = false, .Err = "unknown command"};
  }

  SocketServer* server = nullptr;
};

// A client over a real connection. Reads give up after 10 s so a server fault shows as
// a failure instead of a hang.
class TestClient {
 public:
  explicit TestClient(const std::string& path) {
    auto fd = platform::DialUnix(path, 2s);
    if (!fd) {
      ADD_FAILURE() << fd.error().text();
      return;
    }
    fd_ = std::move(*fd);
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      long n = base::SendNoSignal(fd_.get(), s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next whole line without its line feed; nullopt at the end of the stream, on a
  // reset or after 10 s of silence (then timed_out()).
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof(tmp), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  std::string Ask(std::string_view line) {
    Send(std::string(line) + "\n");
    return ReadLine().value_or("<closed>");
  }

  // Reads to the end: true when the server closed the connection.
  bool Closed() {
    while (ReadLine()) {
    }
    return !timed_out_;
  }

  // Whether the server has hung up, without waiting.
  bool HungUp() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  int fd() const { return fd_.get(); }
  bool timed_out() const { return timed_out_; }

 private:
  base::UniqueFd fd_;
  std::string buf_;
  bool timed_out_ = false;
};

class SocketServerTest : public ::testing::Test {
 protected:
  // The fake clock unless the test names another; the console user the test sets.
  SocketServerOptions Options(SocketServerOptions o) {
    o.ConsoleUser = [this]() -> base::Result<platform::ConsoleUserInfo> {
      std::lock_guard lock(user_mu_);
      if (!user_) return base::Fail(core::kNoConsoleUser);
      return *user_;
    };
    return o;
  }

  SocketServerOptions Options() { return Options({.Clock = &clock_}); }

  void Start() { Start({.Clock = &clock_}); }
  void Start(SocketServerOptions o) {
    server_ = NewSocketServer(path_, handler_, Options(std::move(o)));
    handler_->server = server_.get();
    auto st = server_->Start(stop_.get_token());
    ASSERT_TRUE(st) << st.error().text();
  }

  void SetConsoleUser(std::optional<platform::ConsoleUserInfo> u) {
    std::lock_guard lock(user_mu_);
    user_ = std::move(u);
  }

  // Lets the server run one periodic ownership check.
  void RunOwnershipCheck() {
    uint64_t n = server_->OwnershipChecks();
    clock_.Advance(30s);
    ASSERT_TRUE(WaitFor([&] { return server_->OwnershipChecks() > n; }));
  }

  struct stat Stat() {
    struct stat st{};
    EXPECT_EQ(::lstat(path_.c_str(), &st), 0) << std::strerror(errno);
    return st;
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.Join("korvalen.sock");
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  base::FakeClock clock_;
  std::mutex user_mu_;
  std::optional<platform::ConsoleUserInfo> user_;
  std::stop_source stop_;
  std::unique_ptr<SocketServer> server_;
};

TEST_F(SocketServerTest, AnswersEachRequestLineOnOneConnection) {
  Start();
  TestClient c(path_);
  const struct {
    std::string send, want;
  } cases[] = {
      {R"({"id":"a1","cmd":"ping"})", Pong("a1")},
      {R"({"cmd":"ping"})", std::string(kPong)},
      {"not json", R"({"ok":false,"error":"invalid JSON"})"},
      {R"({"id":"n","cmd":"ping")", R"({"ok":false,"error":"invalid JSON"})"},
      {R"({"id":5,"cmd":"ping"})", R"({"ok":false,"error":"invalid JSON"})"},
      {R"({"id":"x","cmd":"nope"})", R"({"id":"x","ok":false,"error":"unknown command"})"},
      {R"({"id":"e","cmd":"echo","data": {"a" : [1, 2]}})",
       R"({"id":"e","ok":true,"data":"{\"a\" : [1, 2]}"})"},
      {R"({"id":"e2","cmd":"echo"})", R"({"id":"e2","ok":true,"data":"[absent]"})"},
      {R"({"id":"t","cmd":"throw"})", R"({"id":"t","ok":false,"error":"internal error"})"},
      {"{\"id\":\"cr\",\"cmd\":\"ping\"}\r", Pong("cr")},
      {R"({"id":"<&>","cmd":"ping"})", Pong(R"(\u003c\u0026\u003e)")},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.Ask(tc.send), tc.want) << tc.send;
}

TEST_F(SocketServerTest, EmptyLinesGetNoAnswer) {
  Start();
  TestClient c(path_);
  ASSERT_TRUE(c.Send("\n\r\n\n"));
  EXPECT_EQ(c.Ask(R"({"id":"after","cmd":"ping"})"), Pong("after"));
}

TEST_F(SocketServerTest, RepliesComeInTheOrderSent) {
  Start();
  TestClient c(path_);
  ASSERT_TRUE(c.Send(R"({"id":"1","cmd":"slow"})"
                     "\n"
                     R"({"id":"2","cmd":"ping"})"
                     "\n"
                     R"({"id":"3","cmd":"slow"})"
                     "\n"));
  EXPECT_EQ(c.ReadLine(), R"({"id":"1","ok":true})");
  EXPECT_EQ(c.ReadLine(), Pong("2"));
  EXPECT_EQ(c.ReadLine(), R"({"id":"3","ok":true})");
}

TEST_F(SocketServerTest, RequestLineLimit) {
  Start();
  const std::string req = R"({"id":"big","cmd":"ping"})";
  {
    SCOPED_TRACE("65,535 bytes and the line feed: the longest line that fits");
    TestClient c(path_);
    EXPECT_EQ(c.Ask(req + std::string(65535 - req.size(), ' ')), Pong("big"));
  }
  {
    SCOPED_TRACE("65,536 bytes before the line feed: closed without an answer");
    TestClient c(path_);
    c.Send(req + std::string(65536 - req.size(), ' ') + "\n");
    EXPECT_EQ(c.ReadLine(), std::nullopt);
    EXPECT_FALSE(c.timed_out());
  }
  TestClient after(path_);
  EXPECT_EQ(after.Ask(R"({"cmd":"ping"})"), kPong);
}

TEST_F(SocketServerTest, AnswersAnUnterminatedLastLine) {
  Start();
  TestClient c(path_);
  ASSERT_TRUE(c.Send(R"({"id":"last","cmd":"ping"})"));
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_EQ(c.ReadLine(), Pong("last"));
  EXPECT_TRUE(c.Closed());
}

TEST_F(SocketServerTest, BroadcastReachesEveryClientAsOneLine) {
  Start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TestClient>(path_));
    ASSERT_EQ(clients.back()->Ask(R"({"cmd":"ping"})"), kPong);  // connected and added
  }
  server_->BroadcastEncoded("{\"type\":\n\"split\"}");  // refused: not one line
  for (int n = 0; n < 3; ++n) {
    server_->Broadcast([n](base::json::Writer& w) {
      w.BeginObject().Field("type", "event").Field("n", n).EndObject();
    });
  }
  server_->BroadcastEncoded(R"({"type":"status"})");
  for (auto& c : clients) {
    for (int n = 0; n < 3; ++n) {
      EXPECT_EQ(c->ReadLine(), fmt::format(R"({{"type":"event","n":{}}})", n));
    }
    EXPECT_EQ(c->ReadLine(), R"({"type":"status"})");
  }

  // A handler may broadcast too; its own client gets the broadcast before the reply.
  EXPECT_EQ(clients[0]->Ask(R"({"id":"b","cmd":"bcast"})"), R"({"type":"test_event"})");
  EXPECT_EQ(clients[0]->ReadLine(), R"({"id":"b","ok":true})");
  EXPECT_EQ(clients[1]->ReadLine(), R"({"type":"test_event"})");
}

TEST_F(SocketServerTest, ClientThatStopsReadingIsDroppedWhileOthersReceive) {
  testutil::LogCapture logs(/*verbose=*/true);
  // Real time with a short send deadline: the stalled client's socket buffer fills up.
  Start({.Clock = &base::Clock::Real(), .IdleTimeout = 1h, .SendTimeout = 100ms});
  TestClient stalled(path_), reader(path_);
  ASSERT_EQ(stalled.Ask(R"({"cmd":"ping"})"), kPong);
  ASSERT_EQ(reader.Ask(R"({"cmd":"ping"})"), kPong);

  constexpr int kCount = 100;  // 1.6 MB, far beyond any socket buffer
  const std::string pad(16 * 1024, 'x');
  auto line = [&](int n) { return fmt::format(R"({{"n":{},"pad":"{}"}})", n, pad); };
  std::vector<std::string> got;
  std::thread t([&] {
    while (got.size() < kCount) {
      auto l = reader.ReadLine();
      if (!l) break;
      got.push_back(*l);
    }
  });
  for (int n = 0; n < kCount; ++n) {
    server_->Broadcast([&, n](base::json::Writer& w) {
      w.BeginObject().Field("n", n).Field("pad", pad).EndObject();
    });
  }
  t.join();
  ASSERT_EQ(got.size(), size_t{kCount});
  for (int n = 0; n < kCount; ++n) EXPECT_EQ(got[n], line(n));
  // Broadcasts only queue: the stalled client's writer gives up on its own time.
  ASSERT_TRUE(WaitFor([&] { return logs.Has({"socket client dropped", "i/o timeout"}); }))
      << logs.Text();

  // The stalled client holds whole lines up to where its buffer filled, then the end.
  int whole = 0;
  while (auto l = stalled.ReadLine()) {
    ASSERT_EQ(*l, line(whole));
    ++whole;
  }
  EXPECT_FALSE(stalled.timed_out());
  EXPECT_LT(whole, kCount);
  EXPECT_EQ(reader.Ask(R"({"cmd":"ping"})"), kPong);
}

// With a send limit of an hour only the bound of each client's queue can drop a client
// that never reads: broadcasts go on without waiting for it, and a client that reads
// gets every line in order.
TEST_F(SocketServerTest, BroadcastNeverWaitsOnClientsThatDoNotRead) {
  Start({.Clock = &base::Clock::Real(), .IdleTimeout = 1h, .SendTimeout = 1h});
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<TestClient>(path_));
    ASSERT_EQ(stalled.back()->Ask(R"({"cmd":"ping"})"), kPong);
  }
  TestClient reader(path_);
  ASSERT_EQ(reader.Ask(R"({"cmd":"ping"})"), kPong);

  // 24 MB, far beyond a socket buffer and the queue bound. Sent in batches the reader
  // keeps up with, so only the stalled clients fall behind.
  constexpr int kCount = 1500, kBatch = 100;
  const std::string pad(16 * 1024, 'x');
  auto line = [&](int n) { return fmt::format(R"({{"n":{},"pad":"{}"}})", n, pad); };
  std::vector<std::string> got;
  std::atomic<size_t> received{0};
  std::thread t([&] {
    while (got.size() < kCount) {
      auto l = reader.ReadLine();
      if (!l) break;
      got.push_back(*l);
      ++received;
    }
  });
  for (int n = 0; n < kCount; ++n) {
    server_->BroadcastEncoded(line(n));
    if ((n + 1) % kBatch == 0 &&
        !WaitFor([&] { return received.load() >= static_cast<size_t>(n + 1); })) {
      ADD_FAILURE() << "the reading client fell behind at " << n;
      break;
    }
  }
  t.join();
  ASSERT_EQ(got.size(), size_t{kCount});
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(got[n], line(n));

  // Each stalled client got whole lines in order, then was dropped.
  for (auto& c : stalled) {
    int whole = 0;
    while (auto l = c->ReadLine()) {
      ASSERT_EQ(*l, line(whole));
      ++whole;
    }
    EXPECT_FALSE(c->timed_out());
    EXPECT_LT(whole, kCount);
  }
  EXPECT_EQ(reader.Ask(R"({"cmd":"ping"})"), kPong);
}

// The 65th client is accepted and closed at once with a warning; the 64 others keep
// working, and once one leaves there is room again.
TEST_F(SocketServerTest, ServesAtMostTheClientCap) {
  testutil::LogCapture logs;
  Start({.Clock = &base::Clock::Real(), .IdleTimeout = 1h});
  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < kMaxSocketClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(path_));
    ASSERT_EQ(clients.back()->Ask(fmt::format(R"({{"id":"{}","cmd":"ping"}})", i)),
              Pong(std::to_string(i)));
  }
  for (int extra = 0; extra < 3; ++extra) {
    TestClient refused(path_);
    EXPECT_TRUE(refused.Closed());
  }
  auto warnings = [&] {
    int n = 0;
    for (const auto& l : logs.Lines())
      n += l.find("WARN too many socket clients") != std::string::npos;
    return n;
  };
  EXPECT_EQ(warnings(), 1) << "one warning per stretch of refusals\n" << logs.Text();
  EXPECT_TRUE(logs.Has({"WARN too many socket clients clients=64 max_clients=64"})) << logs.Text();
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i]->Ask(fmt::format(R"({{"id":"again{}","cmd":"ping"}})", i)),
              Pong("again" + std::to_string(i)));
  }
  clients.pop_back();
  // The server notices the departure on its own time: knock until let in.
  std::optional<std::string> answer;
  ASSERT_TRUE(WaitFor([&] {
    TestClient late(path_);
    answer = late.Ask(R"({"id":"late","cmd":"ping"})");
    return *answer != "<closed>";
  }));
  EXPECT_EQ(*answer, Pong("late"));
}

// A client whose descriptor would eat into the reserve kept for logging, players and
// the sensor is refused with a warning; the clients already served keep working.
TEST_F(SocketServerTest, RefusesClientsBeforeTheDescriptorReserve) {
  testutil::LogCapture logs;
  Start({.Clock = &base::Clock::Real(), .IdleTimeout = 1h});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest + kSocketFdReserve + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<TestClient>> clients;
  bool refused = false;
  for (int i = 0; i < 8 && !refused; ++i) {
    clients.push_back(std::make_unique<TestClient>(path_));
    refused = clients.back()->Ask(R"({"cmd":"ping"})") == "<closed>";
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(logs.Has({"WARN file descriptors running low, socket client refused"}))
      << logs.Text();
  ASSERT_GE(clients.size(), 2u) << "no room even for one client";
  clients.pop_back();
  for (auto& c : clients) EXPECT_EQ(c->Ask(R"({"cmd":"ping"})"), kPong);
  TestClient after(path_);
  EXPECT_EQ(after.Ask(R"({"cmd":"ping"})"), kPong);
}

// With no descriptor left at all, accept fails: the server takes the waiting peer with
// its spare descriptor, closes it and warns, and serves again once descriptors are back.
TEST_F(SocketServerTest, OutOfDescriptorsTheWaitingClientIsClosedNotLeftHanging) {
  testutil::LogCapture logs;
  Start({.Clock = &base::Clock::Real(), .IdleTimeout = 1h});
  // Once a client is served the accept task holds its spare descriptor. This one stays
  // connected, so no descriptor of the server's comes free while the test holds them all.
  TestClient first(path_);
  ASSERT_EQ(first.Ask(R"({"cmd":"ping"})"), kPong);
  // A sanitizer's first check of a new thread needs descriptors of its own, so every
  // thread must be running before the test takes them all. The server's run since Start;
  // the timer thread, started for its wake-ups, shows it by firing.
  std::atomic<bool> fired{false};
  auto timer = base::Clock::Real().AfterFunc(0ms, [&] { fired = true; });
  ASSERT_TRUE(WaitFor([&] { return fired.load(); }));
  // The client's socket is made first: connecting needs no new descriptor.
  base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(client.valid());
  timeval tv{10, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(client.get() + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::UniqueFd> filler;
  for (;;) {
    base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }
  const int full = errno;
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  char c;
  const ssize_t n = ::recv(client.get(), &c, 1, 0);
  const int recvErr = errno;
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(full, EMFILE);
  EXPECT_TRUE(n == 0 || (n < 0 && recvErr == ECONNRESET)) << n << " " << std::strerror(recvErr);
  EXPECT_TRUE(WaitFor([&] {
    return logs.Has({"WARN out of file descriptors, socket client refused"});
  })) << logs.Text();
  TestClient after(path_);
  EXPECT_EQ(after.Ask(R"({"cmd":"ping"})"), kPong);
  EXPECT_EQ(first.Ask(R"({"cmd":"ping"})"), kPong);
}

// Slow commands run beside the serving task: while two of them run, the other clients
// are answered at once. Without workers (none could start) the serving task runs them
// itself, and every client is still answered.
class SlowHandler : public TestHandler {
 public:
  bool Slow(const Command& c) const override { return c.Cmd == "gate"; }
  Response Handle(const Command& c) override {
    if (c.Cmd != "gate") return TestHandler::Handle(c);
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return {.OK = true};
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
};

TEST_F(SocketServerTest, SlowCommandsRunBesideTheOthers) {
  auto slow = std::make_shared<SlowHandler>();
  handler_ = slow;
  Start();
  TestClient a(path_), b(path_), quick(path_);
  ASSERT_TRUE(a.Send(R"({"id":"a","cmd":"gate"})"
                     "\n"
                     R"({"id":"a2","cmd":"ping"})"
                     "\n"));
  ASSERT_TRUE(b.Send(R"({"id":"b","cmd":"gate"})"
                     "\n"));
  ASSERT_TRUE(slow->AwaitWaiting(2)) << "both slow commands run at once";
  EXPECT_EQ(quick.Ask(R"({"id":"q","cmd":"ping"})"), Pong("q"));
  server_->BroadcastEncoded(R"({"type":"status"})");
  slow->Open();
  // A client's later line waits for its answer, and a broadcast queued meanwhile comes
  // first.
  EXPECT_EQ(a.ReadLine(), R"({"type":"status"})");
  EXPECT_EQ(a.ReadLine(), R"({"id":"a","ok":true})");
  EXPECT_EQ(a.ReadLine(), Pong("a2"));
  EXPECT_EQ(b.ReadLine(), R"({"type":"status"})");
  EXPECT_EQ(b.ReadLine(), R"({"id":"b","ok":true})");
}

TEST_F(SocketServerTest, WithoutWorkersSlowCommandsAreStillAnswered) {
  testutil::LogCapture logs;
  auto slow = std::make_shared<SlowHandler>();
  slow->open = true;
  handler_ = slow;
  {
    base::ScopedThreadStartFault fault([](std::string_view k) { return k == "control worker"; });
    Start();
  }
  EXPECT_TRUE(
      logs.Has({"WARN could not start a control worker", "starting control worker thread:"}))
      << logs.Text();
  TestClient c(path_);
  EXPECT_EQ(c.Ask(R"({"id":"g","cmd":"gate"})"), R"({"id":"g","ok":true})");
  EXPECT_EQ(c.Ask(R"({"cmd":"ping"})"), kPong);
}

TEST_F(SocketServerTest, IdleClientIsDisconnectedActiveOneStays) {
  testutil::LogCapture logs(/*verbose=*/true);
  Start();
  TestClient silent(path_), chatty(path_);
  ASSERT_EQ(silent.Ask(R"({"cmd":"ping"})"), kPong);
  ASSERT_EQ(chatty.Ask(R"({"cmd":"ping"})"), kPong);
  for (int minute = 1; minute <= 10; ++minute) {
    clock_.Advance(60s);
    if (minute == 4) {
      EXPECT_FALSE(silent.HungUp());
    }
    ASSERT_EQ(chatty.Ask(fmt::format(R"({{"id":"m{}","cmd":"ping"}})", minute)),
              Pong(fmt::format("m{}", minute)));
  }
  // Under load the server may arm the silent client's deadline late (it counts from
  // when the read starts), so time keeps moving, with the chatty client kept busy, until
  // the hang-up shows.
  EXPECT_TRUE(WaitFor([&] {
    if (silent.HungUp()) return true;
    clock_.Advance(60s);
    return chatty.Ask(R"({"cmd":"ping"})") == kPong && silent.HungUp();
  }));
  // The hang-up can reach the client before the server has logged why.
  EXPECT_TRUE(WaitFor([&] { return logs.Has({"socket client scanner error", "i/o timeout"}); }));
  server_->BroadcastEncoded(R"({"type":"status"})");
  EXPECT_EQ(chatty.ReadLine(), R"({"type":"status"})");
}

TEST_F(SocketServerTest, StartsOverALeftoverFile) {
  for (bool stale_socket : {true, false}) {
    SCOPED_TRACE(stale_socket ? "socket of a dead daemon" : "regular file");
    if (stale_socket) {
      auto dead = platform::ListenUnix(path_);  // closed without removing the file
      ASSERT_TRUE(dead);
    } else {
      testutil::WriteFile(path_, "junk");
    }
    EXPECT_FALSE(DaemonListening(path_));
    auto server = NewSocketServer(path_, handler_, Options());
    ASSERT_TRUE(server->Start(stop_.get_token()));
    EXPECT_TRUE(DaemonListening(path_));
    TestClient c(path_);
    EXPECT_EQ(c.Ask(R"({"cmd":"ping"})"), kPong);
    server->Stop();
  }
}

TEST_F(SocketServerTest, DaemonListening) {
  EXPECT_FALSE(DaemonListening(path_));
  EXPECT_FALSE(DaemonListening(dir_.path()));  // not a socket
  Start();
  EXPECT_TRUE(DaemonListening(path_));
  server_->Stop();
  EXPECT_FALSE(DaemonListening(path_));
}

TEST_F(SocketServerTest, SocketIsPrivateToTheDaemonWithNobodyAtTheConsole) {
  Start();
  struct stat st = Stat();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(SocketServerTest, StopClosesClientsAndRemovesTheFile) {
  Start();
  TestClient c(path_);
  ASSERT_EQ(c.Ask(R"({"cmd":"ping"})"), kPong);
  server_->Stop();
  server_->Stop();  // harmless
  EXPECT_TRUE(c.Closed());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  server_->Broadcast([](base::json::Writer& w) { w.Null(); });  // nobody left, no harm
}

TEST_F(SocketServerTest, StopLeavesAFileThatReplacedTheSocket) {
  Start();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  testutil::WriteFile(path_, "someone else's");
  server_->Stop();
  EXPECT_EQ(testutil::ReadFile(path_), "someone else's");
}

TEST_F(SocketServerTest, StopSignalClosesTheListener) {
  Start();
  TestClient c(path_);
  ASSERT_EQ(c.Ask(R"({"cmd":"ping"})"), kPong);
  stop_.request_stop();
  EXPECT_TRUE(WaitFor([&] { return ::access(path_.c_str(), F_OK) != 0; }));
  EXPECT_FALSE(DaemonListening(path_));
  // A connected client is let go at its next line, unanswered.
  EXPECT_EQ(c.Ask(R"({"cmd":"ping"})"), "<closed>");
  EXPECT_FALSE(c.timed_out());
}

TEST_F(SocketServerTest, StartFailsWhenTheSocketCannotBeOpened) {
  auto server = NewSocketServer(dir_.Join("missing/korvalen.sock"), handler_, Options());
  auto st = server->Start(stop_.get_token());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("listen unix"));
  EXPECT_THAT(st.error().text(), HasSubstr("bind"));
}

TEST_F(SocketServerTest, GarbageDoesNotHurtTheServer) {
  Start();
  std::mt19937 rng(1);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TestClient c(path_);
    std::thread drain([&] {
      while (c.ReadLine()) {
      }
    });
    std::string junk(200 * 1024, '\0');
    for (char& ch : junk) {
      ch = static_cast<char>(rng());
      // Even rounds: short lines, answered one by one; odd rounds: hardly any line
      // feed, so the line limit ends the connection.
      if (round % 2 == 0 && rng() % 64 == 0) ch = '\n';
      if (round % 2 == 1 && ch == '\n') ch = '{';
    }
    c.Send(junk);
    ::shutdown(c.fd(), SHUT_WR);
    drain.join();
    EXPECT_FALSE(c.timed_out());
  }
  TestClient ok(path_);
  EXPECT_EQ(ok.Ask(R"({"cmd":"ping"})"), kPong);
}

// --- ownership and peers ---

TEST_F(SocketServerTest, OwnershipFailureIsLoggedAndRetried) {
  testutil::LogCapture logs;
  Start();
  SetConsoleUser(platform::ConsoleUserInfo{"nobody", kNobody, kNobody});
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  testutil::WriteFile(path_, "not the socket", 0644);  // must not be chowned
  RunOwnershipCheck();
  RunOwnershipCheck();
  int warnings = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("could not chown socket to console user") != std::string::npos &&
        l.find("user=nobody") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SocketServerTest, SocketFollowsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the socket to another user needs root";
  testutil::LogCapture logs;
  SetConsoleUser(platform::ConsoleUserInfo{"nobody", kNobody, kNobody});
  Start();
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(
      logs.Has({"socket ownership set to console user", "user=nobody", "uid=65534", "path="}));

  SetConsoleUser(std::nullopt);
  RunOwnershipCheck();
  st = Stat();
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RunOwnershipCheck();  // nothing changed: no second message
  int locked = 0;
  for (const auto& l : logs.Lines()) {
    locked += l.find("INFO no console user, socket locked to root path=") != std::string::npos;
  }
  EXPECT_EQ(locked, 1);
}

// Commands keep arriving on several connections while the console user changes again
// and again: every command is answered, and none runs while the owner is told of a
// change (which moves the daemon's files), so each runs wholly for one user.
TEST_F(SocketServerTest, CommandsNeverOverlapAChangeOfConsoleUser) {
  std::atomic<int> in_command{0};
  std::atomic<bool> changing{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> changes{0};
  class countingHandler : public CommandHandler {
   public:
    countingHandler(std::atomic<int>& in, std::atomic<bool>& changing, std::atomic<int>& overlaps)
        : in_(in), changing_(changing), overlaps_(overlaps) {}
    Response Handle(const Command&) override {
      in_.fetch_add(1);
      if (changing_.load()) overlaps_.fetch_add(1);
      in_.fetch_sub(1);
      return {.OK = true};
    }

   private:
    std::atomic<int>& in_;
    std::atomic<bool>& changing_;
    std::atomic<int>& overlaps_;
  };
  SocketServerOptions o = Options({.Clock = &clock_});
  o.OnConsoleUserChange = [&](const std::optional<platform::ConsoleUserInfo>&) {
    changing = true;
    if (in_command.load() != 0) overlaps.fetch_add(1);
    changes.fetch_add(1);
    changing = false;
  };
  auto server = NewSocketServer(
      path_, std::make_shared<countingHandler>(in_command, changing, overlaps), std::move(o));
  ASSERT_TRUE(server->Start(stop_.get_token()));

  constexpr int kClients = 4, kCommands = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      TestClient c(path_);
      for (int n = 0; n < kCommands; ++n) {
        if (c.Ask(R"({"id":"x","cmd":"any"})") == R"({"id":"x","ok":true})") answered.fetch_add(1);
      }
    });
  }
  // The clients are this process's user, whom every console user lets in.
  for (uint32_t n = 0; answered.load() < kClients * kCommands && n < 100000; ++n) {
    if (n % 3 == 2) {
      SetConsoleUser(std::nullopt);
    } else {
      SetConsoleUser(platform::ConsoleUserInfo{"u", 60000 + n % 3, 60000});
    }
    std::this_thread::yield();
  }
  for (auto& t : clients) t.join();
  server->Stop();
  EXPECT_EQ(answered.load(), kClients * kCommands);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(changes.load(), 1);
}

enum class ChildExpects { kRefused, kAnswered, kDroppedLater };

// Runs in a forked child as uid 65534, so only system calls. Exit status: 0 as
// expected, 1 another outcome, 2 no connection, 3 no outcome within 10 s.
int ChildSession(const char* path, ChildExpects mode, int notify_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const char req[] = "{\"id\":\"n\",\"cmd\":\"ping\"}\n";
  (void)!::send(fd, req, sizeof(req) - 1, 0);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 3;
  bool answered = n > 0;
  if (mode == ChildExpects::kRefused) return answered ? 1 : 0;
  if (!answered) return 1;
  if (mode == ChildExpects::kAnswered) return 0;
  char b = 1;
  (void)!::write(notify_fd, &b, 1);
  n = ::recv(fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 3;
  return n > 0 ? 1 : 0;
}

// Forks a child that becomes uid/gid 65534 and runs ChildSession; its exit status.
int RunAsNobody(const std::string& path, ChildExpects mode, int notify_fd = -1,
                int parent_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (parent_fd >= 0) ::close(parent_fd);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(100);
    }
    ::_exit(ChildSession(path.c_str(), mode, notify_fd));
  }
  if (notify_fd >= 0) ::close(notify_fd);
  if (parent_fd >= 0) {
    char b;
    (void)!::read(parent_fd, &b, 1);  // the child is connected and answered (or gone)
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Reap() {
  int status = 0;
  ::wait(&status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SocketServerTest, OnlyRootTheDaemonAndTheSocketsUserMayTalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testutil::LogCapture logs(/*verbose=*/true);
  Start();
  // Open the directory and the file to everyone, so that only the check of the peer's
  // credentials stands in the way.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(RunAsNobody(path_, ChildExpects::kRefused), 0);
  EXPECT_TRUE(WaitFor([&] { return logs.Has({"socket client refused", "uid=65534"}); }));
  TestClient root(path_);
  EXPECT_EQ(root.Ask(R"({"cmd":"ping"})"), kPong);

  // Handed to that user, the socket lets them in.
  SetConsoleUser(platform::ConsoleUserInfo{"nobody", kNobody, kNobody});
  RunOwnershipCheck();
  EXPECT_EQ(RunAsNobody(path_, ChildExpects::kAnswered), 0);

  // Taken back, their open connection goes; root's stays.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  RunAsNobody(path_, ChildExpects::kDroppedLater, fds[1], fds[0]);
  ::close(fds[0]);
  SetConsoleUser(std::nullopt);
  RunOwnershipCheck();
  EXPECT_EQ(Reap(), 0);
  EXPECT_EQ(root.Ask(R"({"cmd":"ping"})"), kPong);
}

}  // namespace
}  // namespace control
