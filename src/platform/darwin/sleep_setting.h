// Keeping a Mac awake with the system power setting "SleepDisabled" (what `pmset
// disablesleep 1` sets).
//
// The setting is a preference that powerd applies again after a restart, so a process
// that dies holding it would leave the Mac sleepless. While it is set on our behalf a
// marker file, kSleepDisabledMarker in the state directory, says so; the next start
// finds the marker and sets the preference back.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/darwin/frameworks.h"
#include "platform/host.h"

namespace platform::darwin {

inline constexpr const char* kSleepDisabledMarker = "sleep-disabled.marker";

// Sets "SleepDisabled" to true until the hold is destroyed, which sets it back to false
// and removes the marker (a failed reset keeps the marker for the next start). The
// marker is made first, without following a link, so that no crash can leave the
// setting without it. When the preference is already true (the user's own `pmset
// disablesleep 1`) the hold changes nothing, then or at its end. Errors:
// "SleepDisabled: missing <function>", "SleepDisabled: marker <path>: <cause>",
// "SleepDisabled: IOPMSetSystemPowerSetting: not privileged (0xe00002c1)" and other
// IOReturn codes in hexadecimal. `fw` must outlive the hold.
base::Result<std::unique_ptr<AwakeHold>> holdSleepDisabled(const Frameworks& fw,
                                                           const std::string& state_dir);

// When a regular file kSleepDisabledMarker is in `state_dir`: sets "SleepDisabled" back
// to false and, once that succeeded, removes the marker; true when it did.
bool clearLeftoverSleepDisabled(const Frameworks& fw, const std::string& state_dir);

}  // namespace platform::darwin
