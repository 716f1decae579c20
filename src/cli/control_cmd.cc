// korvalen control: one command to the running daemon, its reply printed.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_scanner.h"
#include "base/signals.h"
#include "cli/commands.h"
#include "control/engine_handler.h"
#include "daemon/daemon.h"
#include "notify/subscription.h"
#include "platform/unix_socket.h"

namespace cli {
namespace {

constexpr const char* kRequestID = "ctl-1";
// A reply may carry the daemon's largest event list and the envelope around it.
constexpr size_t kMaxLine = control::kMaxEventsReplyBytes + 64 * 1024;
constexpr auto kReplyDeadline = std::chrono::seconds(10);
// A local connect answers at once; the limit only guards against a wedged listener.
constexpr auto kConnectLimit = std::chrono::milliseconds(10000);

// Numbers in the printed reply are shown as 64-bit floats, whatever their JSON form.
void NumbersAsFloats(nlohmann::json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) NumbersAsFloats(e);
  }
}

// Why neither socket answered, for the line after "cannot connect to daemon (...)": a
// refusal by permissions says whom the daemon serves; anything else is the last
// attempt's own cause.
std::string WhyNotConnected(const base::Error& root, const base::Error& user) {
  for (const base::Error* e : {&root, &user}) {
    if (e->errnum() == EACCES || e->errnum() == EPERM) {
      return "permission denied: the daemon serves the user who last logged in at the console";
    }
  }
  return user.cause() != nullptr ? user.cause()->text() : user.text();
}

// Reads lines until the reply arrives. True when it was printed, false when the daemon
// closed the connection first.
base::Result<bool> AwaitReply(int fd, const std::string& path, base::LineScanner& scanner) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
  const std::string what = "unix " + path;
  for (;;) {
    auto line = base::ReadLine(fd, scanner, deadline, what);
    if (!line) {
      if (line.error().Is(base::kLineTooLong)) {
        return base::Fail("bufio.Scanner: token too long");
      }
      return std::unexpected(line.error());
    }
    if (!*line) return false;
    auto v = base::json::Parse(**line);
    if (!v || !v->is_object()) continue;
    auto id = v->find("id");
    if (id == v->end() || !id->is_string() || id->get<std::string>() != kRequestID) continue;
    NumbersAsFloats(*v);
    fmt::print("{}\n", base::json::Encode(*v, 2));
    std::fflush(stdout);
    return true;
  }
}

}  // namespace

base::Status RunControl(const std::vector<std::string>& args, const std::string& data) {
  return RunControl(args, data, false);
}

base::Status RunControl(const std::vector<std::string>& args, const std::string& data,
                        bool follow) {
  // Listening from the start, so an interrupt while connecting also ends with status 0.
  std::optional<base::StopSignal> stop;
  if (follow) stop.emplace();
  // Build the request first: a --data that is not JSON sends nothing at all.
  base::json::Writer w;
  w.BeginObject().Field("id", kRequestID).Field("cmd", args.at(0));
  if (!data.empty()) {
    // Passed through as written: the daemon must see the same keys, numbers and
    // escapes as a client writing the line itself would send.
    auto payload = base::json::Compact(data);
    if (!payload) return base::Wrapped("invalid --data", payload.error());
    w.Key("data").Raw(*payload);
  }
  w.EndObject();
  std::string request = w.Take() + "\n";

  std::string root_path = *guard::SocketPath(true);
  std::string path = root_path;
  auto conn = platform::DialUnix(root_path, kConnectLimit);
  if (!conn) {
    auto user_path = guard::SocketPath(false, CommandStore());
    if (!user_path) {
      return base::Wrapped(fmt::format("cannot connect to daemon at {}", root_path), conn.error());
    }
    path = *user_path;
    auto user_conn = platform::DialUnix(path, kConnectLimit);
    if (!user_conn) {
      return base::Fail(fmt::format("cannot connect to daemon (tried {} and {}): {}", root_path,
                                    path, WhyNotConnected(conn.error(), user_conn.error())));
    }
    conn = std::move(user_conn);
  }
  if (base::SendNoSignal(conn->get(), request.data(), request.size()) !=
      static_cast<long>(request.size())) {
    return base::Wrapped("send", base::Error::FromErrno("write unix", path, errno));
  }
  base::LineScanner scanner(kMaxLine, base::OverLong::kFail);
  auto replied = AwaitReply(conn->get(), path, scanner);
  if (!replied) return std::unexpected(replied.error());
  if (!follow) return {};
  if (!*replied) return base::Fail("the daemon closed the connection");
  // Every broadcast as it arrives, one JSON object a line, as the daemon wrote it.
  notify::SubscriberHooks hooks;
  hooks.line = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };
  return notify::FollowConnection(conn->get(), scanner, stop->token(), hooks);
}

}  // namespace cli
