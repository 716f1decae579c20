/*
 * Keeps a subscriber attached to the daemon's socket and passes its lines to the caller's hooks.
 * Subscribe dials the paths in order, hands the connection to FollowConnection and, if that
 * returns without a stop, waits out a backoff before dialing again. Both loops sleep in poll() on
 * a StopPipe with a timeout set by the nearest deadline, so the hooks run on the calling thread
 * between waits. Replies to the loop's own pings are filtered out before the line hook.
 */
#include "notify/subscription.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/unix_socket.h"

namespace notify {
namespace {

constexpr std::string_view kKeepAliveId = "kv-keepalive";
constexpr auto kConnectLimit = std::chrono::milliseconds(10000);

// A pipe that becomes readable once stop is requested, so poll() wakes for it.
class StopPipe {
 public:
  explicit StopPipe(std::stop_token stop) {
    if (auto p = base::MakePipe()) {
      read_ = std::move(p->first);
      write_ = std::move(p->second);
    }
    // Registered after the pipe is in place, because a stop that was already requested runs the
    // callback right here in the constructor.
    cb_.emplace(stop, [this] {
      char b = 1;
      [[maybe_unused]] auto n = ::write(write_.get(), &b, 1);
    });
  }
  int fd() const { return read_.get(); }

 private:
  base::UniqueFd read_, write_;
  // Declared last so that it is destroyed first: its destructor waits for a callback running on
  // another thread, which keeps the write end open until that write is done.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Turns a deadline into poll()'s argument: -1 waits without limit when there is no deadline, 0
// returns at once when it has passed.
int PollTimeout(SteadyTime now, std::optional<SteadyTime> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  // Rounded up, since 0.4 ms cut to 0 would make poll() return at once and spin until the
  // deadline. The cap of 86,400,000 ms keeps the cast within int; a wait cut short just sends the
  // caller round its loop again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 24 * 3600 * 1000));
}

std::optional<SteadyTime> Earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool IsKeepAliveReply(std::string_view line) {
  // The cheap substring test spares most lines a JSON parse. The parse is still needed, because a
  // broadcast may contain this text somewhere other than in its "id".
  if (line.find(kKeepAliveId) == std::string_view::npos) return false;
  auto v = base::json::Parse(line);
  if (!v || !v->is_object()) return false;
  auto id = v->find("id");
  return id != v->end() && id->is_string() && id->get<std::string>() == kKeepAliveId;
}

std::optional<SteadyTime> Tick(SubscriberHooks& hooks) {
  return hooks.tick ? hooks.tick(std::chrono::steady_clock::now()) : std::nullopt;
}

}  // namespace

base::Status FollowConnection(int fd, base::LineScanner& scanner, std::stop_token stop,
                              SubscriberHooks& hooks) {
  StopPipe stop_pipe(stop);
  const std::string ping = fmt::format(R"({{"id":"{}","cmd":"ping"}})", kKeepAliveId) + "\n";
  auto next_ping = std::chrono::steady_clock::now() + kKeepAlive;
  auto drain = [&]() -> base::Status {
    for (;;) {
      auto line = scanner.Next();
      if (!line) return std::unexpected(line.error());
      // No complete line is left, which is success: the caller goes back to reading.
      if (!*line) return {};
      if (IsKeepAliveReply(**line)) continue;
      if (hooks.line) hooks.line(**line);
    }
  };
  // Lines already in the scanner have left the socket, so poll() would not wake for them; they are
  // delivered before the first wait.
  if (auto st = drain(); !st) return st;
  auto timer = Tick(hooks);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_ping) {
      // A short send counts as a failure too, since the rest of the ping line is not sent later.
      if (base::SendNoSignal(fd, ping.data(), ping.size()) != static_cast<long>(ping.size())) {
        return base::Errno("write", "daemon socket");
      }
      next_ping = now + kKeepAlive;
    }
    if (timer && *timer <= now) timer = Tick(hooks);
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout(now, Earlier(timer, next_ping)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("poll", "daemon socket");
    }
    // Stop is checked before the socket, so it wins even when data is waiting.
    if (fds[1].revents != 0 || stop.stop_requested()) break;
    if (fds[0].revents == 0) continue;
    auto space = scanner.Space();
    ssize_t got = ::read(fd, space.data(), space.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errno("read", "daemon socket");
    }
    if (got == 0) {
      // End of stream: what the scanner still holds is delivered before the close is reported as
      // an error.
      scanner.MarkEnd();
      if (auto st = drain(); !st) return st;
      return base::Fail("the daemon closed the connection");
    }
    scanner.Commit(static_cast<size_t>(got));
    if (auto st = drain(); !st) return st;
  }
  return {};
}

void Subscribe(const std::vector<std::string>& paths, std::stop_token stop,
               SubscriberHooks& hooks) {
  StopPipe stop_pipe(stop);
  std::chrono::seconds backoff = kFirstReconnect;
  while (!stop.stop_requested()) {
    std::optional<base::UniqueFd> conn;
    std::string path;
    for (const auto& p : paths) {
      if (auto c = platform::DialUnix(p, kConnectLimit)) {
        conn = std::move(*c);
        path = p;
        break;
      }
    }
    if (conn) {
      backoff = kFirstReconnect;
      (void)base::SetFdFlags(conn->get(), true);
      if (hooks.connected) hooks.connected(path);
      // A new scanner for each connection, so half a line from a lost one is not joined to the
      // next one's first bytes.
      base::LineScanner scanner(kMaxLine, base::OverLong::kSkip);
      auto st = FollowConnection(conn->get(), scanner, stop, hooks);
      if (stop.stop_requested()) return;
      base::log::Info("daemon connection lost, reconnecting",
                      {{"path", path}, {"error", st ? std::string("closed") : st.error().text()}});
      if (hooks.disconnected) hooks.disconnected();
    }
    // Wait for the backoff to pass, still serving the caller's timers.
    const auto retry_at = std::chrono::steady_clock::now() + backoff;
    // Doubled after retry_at is fixed, so failed rounds wait 1, 2, 4, 4 s; a successful dial
    // starts again at 1 s.
    backoff = std::min(backoff * 2, kMaxReconnect);
    while (!stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= retry_at) break;
      auto timer = Tick(hooks);
      struct pollfd fds[1] = {{stop_pipe.fd(), POLLIN, 0}};
      ::poll(fds, 1, PollTimeout(now, Earlier(timer, retry_at)));
    }
  }
}

}  // namespace notify
