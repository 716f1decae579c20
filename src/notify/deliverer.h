// Sends what waits in the spool, oldest first, each channel on a thread of its own, so a
// channel whose endpoint hangs or answers late never holds up another. A 2xx answer
// removes the message. A failure to connect, a 5xx or a 429
// keeps it and retries after a backoff that doubles from 1 s to 5 minutes (a 429's
// Retry-After instead, when given); the channel's later messages wait behind it, so
// they arrive in order. Any other 4xx is final: one ERROR line naming the channel and
// status, and the message is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "notify/channels.h"
#include "notify/http.h"
#include "notify/spool.h"

namespace notify {

class Deliverer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstBackoff{1};
  static constexpr std::chrono::seconds kMaxBackoff{300};
  using PostFn = std::function<base::Result<HttpResponse>(const HttpRequest&, const Endpoints&)>;

  // `cancel`, when given, is called once as the deliverer is destroyed, before the
  // channels' threads are waited for: it makes a post in flight return soon (notify
  // ends its sender processes). Without it a post in flight is waited for. What was not
  // delivered stays in the spool.
  Deliverer(Spool& spool, Endpoints ep, PostFn post = Post, std::function<void()> cancel = {});
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // The channels to deliver to and their settings; messages of other channels wait.
  void SetChannels(const config::ActionsConfig& a, std::vector<Channel> usable);
  // Spools the message for every usable channel (in memory, when the spool cannot be
  // written) and wakes the sender.
  void Enqueue(const Message& m);
  // Wakes the sender to look at the spool again.
  void Wake();
  // Waits until nothing that can be sent is waiting (for tests and benchmarks);
  // false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct ChannelState {
    Clock::time_point next_try{};
    std::chrono::seconds backoff{kFirstBackoff};
    bool busy = false;  // a post of the channel is in flight
  };
  // One channel's sending, until stop.
  void Loop(Channel c, std::stop_token stop);
  // One attempt at the channel's oldest message; true when one was taken off the spool
  // (sent, or dropped for good).
  bool TryOne(Channel c, const config::ActionsConfig& a);

  Spool& spool_;
  const Endpoints ep_;
  const PostFn post_;
  const std::function<void()> cancel_;
  std::atomic<bool> stopping_{false};  // a post that fails now was cut off on purpose
  std::mutex mu_;
  std::condition_variable_any cv_;
  config::ActionsConfig actions_;
  std::vector<Channel> usable_;
  std::map<Channel, ChannelState> state_;
  uint64_t generation_ = 0;
  std::vector<std::jthread> lanes_;  // one a channel; last, so they go first
};

}  // namespace notify
