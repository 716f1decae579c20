#include "notify/deliverer.h"

#include <algorithm>

#include "base/log.h"
#include "base/task_group.h"

namespace notify {

Deliverer::Deliverer(Spool& spool, Endpoints ep, PostFn post)
    : spool_(spool), ep_(std::move(ep)), post_(std::move(post)) {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Deliverer::~Deliverer() {
  thread_.request_stop();
  {
    // The loop checks for the stop under the lock, so it is either waiting now or
    // sees the stop before it would wait.
    std::lock_guard lock(mu_);
  }
  cv_.notify_all();
}

void Deliverer::SetChannels(const config::ActionsConfig& a, std::vector<Channel> usable) {
  {
    std::lock_guard lock(mu_);
    actions_ = a;
    usable_ = std::move(usable);
    // New settings may be what the failing channel needed: try again at once.
    for (auto& [c, s] : state_) s = ChannelState{};
    ++generation_;
  }
  cv_.notify_all();
}

void Deliverer::Enqueue(const Message& m) {
  std::vector<Channel> usable;
  {
    std::lock_guard lock(mu_);
    usable = usable_;
  }
  for (Channel c : usable) spool_.Add(c, m);
  Wake();
}

void Deliverer::Wake() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool Deliverer::WaitIdle(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      bool pending = busy_;
      for (Channel c : usable_) pending = pending || spool_.Oldest(c).has_value();
      if (!pending) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Deliverer::TryOne(Channel c, const config::ActionsConfig& a) {
  auto entry = spool_.Oldest(c);
  if (!entry) return false;
  const std::string name(ChannelName(c));
  auto req = BuildRequest(c, a, ep_, entry->message, entry->delivery_id);
  base::Result<HttpResponse> resp =
      req ? post_(*req, ep_) : base::Result<HttpResponse>(std::unexpected(req.error()));

  std::lock_guard lock(mu_);
  ChannelState& s = state_[c];
  const auto now = Clock::now();
  if (resp && resp->status >= 200 && resp->status < 300) {
    spool_.Remove(entry->seq);
    s = ChannelState{};
    base::log::Debug("notify: delivered", {{"channel", name}, {"kind", entry->message.kind}});
    return true;
  }
  if (resp && resp->status >= 400 && resp->status < 500 && resp->status != 429) {
    base::log::Error("notify: message refused, dropped",
                     {{"channel", name}, {"status", resp->status}, {"kind", entry->message.kind}});
    spool_.Remove(entry->seq);
    s = ChannelState{};
    return true;
  }
  std::chrono::seconds wait = s.backoff;
  // "Retry-After: 0" or a date gone by is no reason to wait less than a first backoff,
  // and a wait of nothing would leave the message for the next one to come.
  if (resp && resp->status == 429 && resp->retry_after) {
    wait = std::max(*resp->retry_after, kFirstBackoff);
  }
  s.backoff = std::min(s.backoff * 2, kMaxBackoff);
  s.next_try = now + wait;
  if (resp) {
    base::log::Warn("notify: delivery failed, will retry",
                    {{"channel", name}, {"status", resp->status}, {"retry_in", wait}});
  } else {
    base::log::Warn("notify: delivery failed, will retry",
                    {{"channel", name}, {"error", resp.error()}, {"retry_in", wait}});
  }
  return false;
}

void Deliverer::Loop(std::stop_token stop) {
  base::SetThreadName("kv-notify-send");
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const uint64_t seen = generation_;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    bool progressed = false;
    for (Channel c : std::vector<Channel>(usable_)) {
      ChannelState& s = state_[c];
      if (s.next_try > now) {
        if (!next || s.next_try < *next) next = s.next_try;
        continue;
      }
      config::ActionsConfig a = actions_;
      busy_ = true;
      lock.unlock();
      bool took = TryOne(c, a);
      lock.lock();
      busy_ = false;
      progressed = progressed || took;
      if (!took && state_[c].next_try > Clock::now()) {
        if (!next || state_[c].next_try < *next) next = state_[c].next_try;
      }
      if (stop.stop_requested()) return;
    }
    if (progressed || generation_ != seen) continue;
    // Plain waits: Korvalen's own jthread (for libraries without one) cannot offer
    // the waits that take a stop token; the destructor wakes this one.
    auto woken = [&] { return generation_ != seen || stop.stop_requested(); };
    if (next) {
      cv_.wait_until(lock, *next, woken);
    } else {
      cv_.wait(lock, woken);
    }
  }
}

}  // namespace notify
