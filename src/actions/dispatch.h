// Building the action list from the configuration, and firing a list for one event.
#pragma once

#include <stop_token>

#include "actions/action.h"
#include "actions/sound_action.h"
#include "config/config.h"
#include "core/types.h"
#include "platform/host.h"

namespace actions {

// One SoundAction with Actions.Sound.File when Actions.Sound.Enabled is set (holding the
// output at Actions.Sound.VolumePercent when Actions.Sound.OverrideMute is set);
// otherwise an empty list. The notification settings build no action. The actions reach
// the system through `host`, which must outlive them; `owner` names the guard's owner at
// each firing (empty: the console user, see SoundAction).
ActionList buildActions(const config::Config& cfg, platform::Host& host = platform::Host::Default(),
                        OwnerFunc owner = {});

// How many firings may run at once in the process. A burst of events (or of test events
// from a client) would otherwise start a player per event; a few at once sound no
// different from hundreds.
inline constexpr int kMaxConcurrentFirings = 4;

// Fires every action of acts at once, the last on the caller's thread and each other on a
// task of its own, and returns when all have finished (at once for an empty list). A failure is
// logged at error level as "action failed" with "action" (its Name) and "error"; nothing is
// returned. With kMaxConcurrentFirings firings already running the list is not fired: a warning
// "alarm already firing, firing skipped" is logged once per stretch at the cap, and when
// the stretch ends an info record tells how many were skipped. An action whose thread
// cannot be started is fired on the caller's thread, before the last one.
void fireAll(std::stop_token stop, const ActionList& acts, const core::Event& event);

}  // namespace actions
