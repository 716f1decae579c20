#include "notify/deliverer.h"

#include <algorithm>

#include "base/log.h"
#include "base/task_group.h"

namespace notify {

Deliverer::Deliverer(Spool& spool, Endpoints ep, PostFn post, std::function<void()> cancel)
    : spool_(spool), ep_(std::move(ep)), post_(std::move(post)), cancel_(std::move(cancel)) {
  for (Channel c : kAllChannels) state_[c];
  for (Channel c : kAllChannels) {
    lanes_.emplace_back([this, c](std::stop_token stop) { Loop(c, stop); });
  }
}

Deliverer::~Deliverer() {
  for (auto& lane : lanes_) lane.request_stop();
  {
    // A loop checks for the stop under the lock, so it is either waiting now or sees
    // the stop before it would wait.
    std::lock_guard lock(mu_);
  }
  cv_.notify_all();
  stopping_ = true;
  if (cancel_) cancel_();
  lanes_.clear();  // joins
}

void Deliverer::SetChannels(const config::ActionsConfig& a, std::vector<Channel> usable) {
  {
    std::lock_guard lock(mu_);
    actions_ = a;
    usable_ = std::move(usable);
    // New settings may be what the failing channel needed: try again at once.
    for (auto& [c, s] : state_) {
      s.next_try = {};
      s.backoff = kFirstBackoff;
    }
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
      bool pending = false;
      for (const auto& [c, s] : state_) pending = pending || s.busy;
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
  if (stopping_) return false;  // cut off by the stop: left in the spool for the next start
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

void Deliverer::Loop(Channel c, std::stop_token stop) {
  base::SetThreadName("kv-notify-send");
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const uint64_t seen = generation_;
    ChannelState& s = state_.at(c);
    const bool usable = std::find(usable_.begin(), usable_.end(), c) != usable_.end();
    if (usable && s.next_try <= Clock::now()) {
      config::ActionsConfig a = actions_;
      s.busy = true;
      lock.unlock();
      const bool took = TryOne(c, a);
      lock.lock();
      s.busy = false;
      if (took) continue;
    }
    // Plain waits: Korvalen's own jthread (for libraries without one) cannot offer
    // the waits that take a stop token; the destructor wakes this one.
    auto woken = [&] { return generation_ != seen || stop.stop_requested(); };
    if (usable && s.next_try > Clock::now()) {
      cv_.wait_until(lock, s.next_try, woken);
    } else if (generation_ == seen) {
      cv_.wait(lock, woken);
    }
  }
}

}  // namespace notify
