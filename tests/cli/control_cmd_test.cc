// korvalen control against a scripted daemon on the per-user socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/host.h"
#include "support/test_util.h"

namespace {

// Accepts one connection, records the request line and answers with `reply` lines.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::jthread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      // A client that stops reading a long reply must not end the test with SIGPIPE.
      for (size_t sent = 0; sent < reply_.size();) {
        ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Request() {
    thread_.join();
    return request_;
  }

 private:
  int fd_;
  std::string reply_;
  std::string request_;
  std::jthread thread_;
};

class Control : public ::testing::Test {
 protected:
  testutil::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {testutil::KorvalenBinary(), "control"});
    return testutil::RunProcess(
        args, {"HOME=" + home_.path(), "KORVALEN_SYSROOT=" + home_.Join("sysroot")});
  }
  std::string Socket() { return home_.Join(".korvalen/korvalen.sock"); }
  void SetUp() override { testutil::MakeDirs(home_.Join(".korvalen")); }
  testutil::TempDir home_;
};

TEST_F(Control, PrintsOnlyTheReplySortedAndIndented) {
  FakeDaemon d(Socket(),
               "{\"type\":\"event\",\"trigger\":\"power_disconnect\"}\n"
               "not json\n"
               "{\"id\":\"other\",\"ok\":true}\n"
               "{\"id\":\"ctl-1\",\"ok\":true,\"data\":{\"z\":1,\"a\":\"<x>\",\"n\":2.50}}\n");
  auto r = Run({"test_event", "--data", "{ \"trigger\" :\n \"power_disconnect\" }"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      d.Request(),
      "{\"id\":\"ctl-1\",\"cmd\":\"test_event\",\"data\":{\"trigger\":\"power_disconnect\"}}\n");
  EXPECT_EQ(
      r.out,
      "{\n  \"data\": {\n    \"a\": \"\\u003cx\\u003e\",\n    \"n\": 2.5,\n    \"z\": 1\n  },\n"
      "  \"id\": \"ctl-1\",\n  \"ok\": true\n}\n");
}

// The daemon gets the payload as the user wrote it, compacted, not re-encoded: a
// non-integer limit must reach it as one.
TEST_F(Control, DataIsPassedThroughCompacted) {
  FakeDaemon d(Socket(), "{\"id\":\"ctl-1\",\"ok\":true}\n");
  auto r = Run({"get_events", "--data", "{ \"limit\" : 1.0,\n \"a\": \"<x> y\", \"a\": 1e2 }"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.Request(),
            "{\"id\":\"ctl-1\",\"cmd\":\"get_events\",\"data\":{\"limit\":1.0,\"a\":"
            "\"\\u003cx\\u003e y\",\"a\":1e2}}\n");
}

TEST_F(Control, DaemonClosingWithoutReplyIsNotAnError) {
  FakeDaemon d(Socket(), "");
  auto r = Run({"ping"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(d.Request(), "{\"id\":\"ctl-1\",\"cmd\":\"ping\"}\n");
}

// Any name goes to the daemon as written, `follow` too, and its refusal is printed as a
// reply like any other, with exit status 0.
TEST_F(Control, UnknownNamesAreSentAsTheyAre) {
  struct Case {
    const char* name;
    const char* encoded;  // as JSON writes it inside a string
  } cases[] = {{"follow", "follow"},
               {"Ping", "Ping"},
               {"reboot", "reboot"},
               {"<follow>", "\\u003cfollow\\u003e"}};
  for (const auto& c : cases) {
    ::unlink(Socket().c_str());
    const std::string error = fmt::format("unknown command: {}", c.encoded);
    FakeDaemon d(Socket(),
                 fmt::format("{{\"id\":\"ctl-1\",\"ok\":false,\"error\":\"{}\"}}\n", error));
    auto r = Run({c.name});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(d.Request(), fmt::format("{{\"id\":\"ctl-1\",\"cmd\":\"{}\"}}\n", c.encoded));
    EXPECT_EQ(r.out,
              fmt::format("{{\n  \"error\": \"{}\",\n  \"id\": \"ctl-1\",\n  \"ok\": false\n}}\n",
                          error));
  }
}

TEST_F(Control, Failures) {
  auto none = Run({"ping"});
  EXPECT_EQ(none.status, 1);
  const std::string tried = "Error: cannot connect to daemon (tried " +
                            platform::Host::Default().DaemonDir() + "/korvalen.sock and " +
                            Socket() + "): ";
  EXPECT_TRUE(none.err.starts_with(tried)) << none.err;
  EXPECT_NE(none.err.find("connect: "), std::string::npos) << none.err;

  FakeDaemon d(Socket(), "{\"id\":\"ctl-1\",\"ok\":true}\n");
  auto bad = Run({"set_config", "--data", "{broken"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: invalid --data: ")) << bad.err;
  EXPECT_EQ(Run({"a", "b"}).err, "Error: accepts 1 arg(s), received 2\n");
}

// A reply as long as the daemon's largest event list is read; a longer line is still an
// error, not a hang or a cut reply.
TEST_F(Control, ReadsRepliesUpToTheDaemonsBudget) {
  struct Case {
    size_t payload;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {100 * 1024, 0, ""},
      {16 * 1024 * 1024, 0, ""},
      {17 * 1024 * 1024 + 64 * 1024, 1, "Error: bufio.Scanner: token too long\n"},
  };
  for (const Case& c : cases) {
    const std::string reply =
        "{\"id\":\"ctl-1\",\"ok\":true,\"data\":\"" + std::string(c.payload, 'x') + "\"}\n";
    FakeDaemon d(Socket(), reply);
    auto r = Run({"get_events"});
    EXPECT_EQ(r.status, c.status) << c.payload;
    EXPECT_EQ(r.err, c.err) << c.payload;
    if (c.status == 0) {
      EXPECT_GT(r.out.size(), c.payload) << c.payload;
    }
    ::unlink(Socket().c_str());
  }
}

// A user the daemon does not serve is told so, after the usual text.
TEST_F(Control, ARefusedUserIsToldWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  FakeDaemon d(Socket(), "{\"id\":\"ctl-1\",\"ok\":true}\n");
  ASSERT_EQ(::chmod(Socket().c_str(), 0600), 0);
  auto r =
      testutil::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            testutil::KorvalenBinary(), "control", "ping"},
                           {"HOME=" + home_.path(), "KORVALEN_SYSROOT=" + home_.Join("sysroot")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot connect to daemon (tried ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "): permission denied: the daemon serves the user who last logged in at the console\n"))
      << r.err;
}

}  // namespace
