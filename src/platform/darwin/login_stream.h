// Failed logins on macOS: the unified log, streamed as JSON lines and filtered to the
// processes that check a password at the login and lock screens reporting a failed
// authentication.
//
// Since macOS 11 the lock screen's password is checked by authd, the authorization
// daemon, against the right "system.login.screensaver" (Security's authorization.plist),
// and every failure text of the authorization engine is logged by authd (Security,
// OSX/authd/engine.m, "... failed to authenticate ...", lines 846 and 1349), in lower
// case. loginwindow and SecurityAgent stay in the filter beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace platform {

// The filter handed to `log stream --predicate`, one argument.
// `contains[c]` ignores letter case: authd writes the phrase in lower case, loginwindow
// with a capital.
inline constexpr std::string_view kDarwinLoginPredicate =
    "(process == \"loginwindow\" OR process == \"SecurityAgent\" OR process == \"authd\") "
    "AND eventMessage contains[c] \"failed to authenticate\"";

// `log stream --predicate <kDarwinLoginPredicate> --style ndjson` with
// DarwinMatchLoginLine.
LoginStream DarwinLoginStream();

// A line that is a JSON object whose "eventMessage" contains "failed to authenticate" in
// any letter case and whose "processImagePath" is the system's own loginwindow,
// SecurityAgent or authd gives the process name: the last component of that path
// (`log stream --style ndjson` writes only the image path). The log tool's filter
// already selects these entries; the check is repeated here so that a line is never
// taken on trust.
std::optional<std::string> DarwinMatchLoginLine(std::string_view line);

}  // namespace platform
