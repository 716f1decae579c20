// Building the action list from the configuration, and firing a list for one event.
#pragma once

#include <stop_token>

#include "actions/action.h"
#include "config/config.h"
#include "core/types.h"

namespace actions {

// One SoundAction with Actions.Sound.File when Actions.Sound.Enabled is set; otherwise
// an empty list. The notification settings build no action.
ActionList buildActions(const config::Config& cfg);

// Fires every action of acts at once, each on a task of its own, and returns when all
// have finished (at once for an empty list). A failure is logged at error level as
// "action failed" with "action" (its Name) and "error"; nothing is returned.
void fireAll(std::stop_token stop, const ActionList& acts, const core::Event& event);

}  // namespace actions
