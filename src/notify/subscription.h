// A subscriber to the daemon's control socket: connects to the first socket path that
// answers, reads its broadcast lines, sends a keep-alive ping every minute (the daemon
// drops a client that stays silent for five minutes) and, when asked, reconnects after
// a backoff of 1 s doubling to 4 s, so a daemon that comes back is followed within 5 s. Shared by
// `korvalen notify` and `korvalen control --follow`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/line_scanner.h"

namespace notify {

using SteadyTime = std::chrono::steady_clock::time_point;

struct SubscriberHooks {
  // A connection was made and the daemon answered on it (path of the socket): from
  // now on every broadcast reaches this subscriber.
  std::function<void(const std::string& path)> connected;
  // One line from the daemon that is not the reply to a keep-alive.
  std::function<void(std::string_view line)> line;
  // The connection ended.
  std::function<void()> disconnected;
  // Called whenever the loop wakes; returns when it wants to be called again.
  std::function<std::optional<SteadyTime>(SteadyTime now)> tick;
};

inline constexpr std::chrono::seconds kKeepAlive{60};
inline constexpr std::chrono::seconds kFirstReconnect{1};
inline constexpr std::chrono::seconds kMaxReconnect{4};
inline constexpr size_t kMaxLine = 64 * 1024;

// Reads lines from a connected socket until the daemon closes it (an error naming
// that), a read fails, or stop is requested (success). `scanner` may already hold bytes
// read past an earlier reply. A keep-alive ping goes out at once; `connected` is called
// with `path` when its answer comes.
base::Status FollowConnection(int fd, base::LineScanner& scanner, std::stop_token stop,
                              SubscriberHooks& hooks, const std::string& path = "");

// Connects and follows, over and over, until stop is requested.
void Subscribe(const std::vector<std::string>& paths, std::stop_token stop, SubscriberHooks& hooks);

}  // namespace notify
