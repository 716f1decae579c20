// Failed logins on macOS: the unified log, streamed as JSON lines and filtered to the
// login window and the security agent reporting a failed authentication.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace platform {

// The filter handed to `log stream --predicate`, one argument.
inline constexpr std::string_view kDarwinLoginPredicate =
    "(process == \"loginwindow\" OR process == \"SecurityAgent\") AND eventMessage "
    "contains \"Failed to authenticate\"";

// `log stream --predicate <kDarwinLoginPredicate> --style ndjson` with
// DarwinMatchLoginLine.
LoginStream DarwinLoginStream();

// A line that is a JSON object whose "eventMessage" contains "failed to authenticate"
// and whose process is "loginwindow" or "SecurityAgent", both ignoring letter case,
// gives the process name as received. The name is the "process" member when there is
// one, else the last component of "processImagePath": `log stream --style ndjson` writes
// only the image path. The log tool's filter already selects these entries; the check
// is repeated here so that a line is never taken on trust.
std::optional<std::string> DarwinMatchLoginLine(std::string_view line);

}  // namespace platform
