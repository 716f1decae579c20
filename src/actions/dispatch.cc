#include "actions/dispatch.h"

#include <system_error>
#include <thread>
#include <vector>

#include "actions/sound_action.h"
#include "base/log.h"

namespace actions {

ActionList buildActions(const config::Config& cfg) {
  ActionList acts;
  if (cfg.Actions.Sound.Enabled) {
    acts.push_back(std::make_shared<SoundAction>(cfg.Actions.Sound.File));
  }
  return acts;
}

namespace {

void fireOne(std::stop_token stop, const Action& action, const core::Event& event) {
  if (auto r = action.Fire(stop, event); !r) {
    base::log::Error("action failed", {{"action", action.Name()}, {"error", r.error()}});
  }
}

}  // namespace

void fireAll(std::stop_token stop, const ActionList& acts, const core::Event& event) {
  std::vector<std::jthread> tasks;
  tasks.reserve(acts.size());
  for (const auto& action : acts) {
    try {
      tasks.emplace_back([stop, &action, &event] { fireOne(stop, *action, event); });
    } catch (const std::system_error&) {
      // No thread to be had: fire on this one rather than drop the alarm.
      fireOne(stop, *action, event);
    }
  }
  for (auto& t : tasks) t.join();
}

}  // namespace actions
