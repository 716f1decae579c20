#include "actions/dispatch.h"

#include <mutex>
#include <thread>
#include <vector>

#include "actions/sound_action.h"
#include "base/log.h"
#include "base/task_group.h"

namespace actions {

ActionList buildActions(const config::Config& cfg, platform::Host& host, OwnerFunc owner) {
  ActionList acts;
  if (cfg.Actions.Sound.Enabled) {
    auto sound = std::make_shared<SoundAction>(cfg.Actions.Sound.File, host, base::Clock::Real(),
                                               std::move(owner));
    if (cfg.Actions.Sound.OverrideMute) {
      sound->VolumePercent = static_cast<int>(cfg.Actions.Sound.VolumePercent);
    }
    acts.push_back(std::move(sound));
  }
  return acts;
}

namespace {

void fireOne(std::stop_token stop, const Action& action, const core::Event& event) {
  if (auto r = action.Fire(stop, event); !r) {
    // A stop the daemon asked for (SIGTERM during an alarm) cuts the action short on
    // purpose: that is no failure.
    if (stop.stop_requested()) {
      base::log::Info("action stopped", {{"action", action.Name()}});
      return;
    }
    base::log::Error("action failed", {{"action", action.Name()}, {"error", r.error()}});
  }
}

// The firings running in the process, and the ones skipped since the cap was reached.
class FiringSlots {
 public:
  bool enter() {
    std::lock_guard lock(mu_);
    if (running_ < kMaxConcurrentFirings) {
      ++running_;
      return true;
    }
    if (skipped_++ == 0) {
      base::log::Warn("alarm already firing, firing skipped",
                      {{"max_concurrent", kMaxConcurrentFirings}});
    }
    return false;
  }

  void leave() {
    int64_t skipped;
    {
      std::lock_guard lock(mu_);
      --running_;
      skipped = std::exchange(skipped_, 0);
    }
    if (skipped > 0) base::log::Info("alarm firings skipped at the cap", {{"count", skipped}});
  }

 private:
  std::mutex mu_;
  int running_ = 0;
  int64_t skipped_ = 0;
};

FiringSlots& Slots() {
  static FiringSlots slots;
  return slots;
}

}  // namespace

void fireAll(std::stop_token stop, const ActionList& acts, const core::Event& event) {
  if (acts.empty()) return;
  if (!Slots().enter()) return;
  // The last action fires on the caller's thread, so the usual list of one (the sound)
  // starts without another thread in between.
  std::vector<std::jthread> tasks;
  std::vector<const Action*> here;
  tasks.reserve(acts.size() - 1);
  for (size_t i = 0; i + 1 < acts.size(); ++i) {
    const Action& action = *acts[i];
    auto t = base::StartThread("action", [stop, &action, &event] { fireOne(stop, action, event); });
    if (t) {
      tasks.push_back(std::move(*t));
    } else {
      base::log::Warn("firing action on the caller's thread",
                      {{"action", action.Name()}, {"error", t.error()}});
      here.push_back(&action);
    }
  }
  here.push_back(acts.back().get());
  // No thread to be had: fire here rather than drop the alarm.
  for (const Action* action : here) fireOne(stop, *action, event);
  for (auto& t : tasks) t.join();
  Slots().leave();
}

}  // namespace actions
