// Timestamps as they appear on the wire, in the event log and in replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time_types.h"

namespace base {

// UTC, to the second: 2026-03-01T12:34:56Z.
std::string FormatUTCSeconds(TimePoint t);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local zone
// offset, or "Z" when the local zone is UTC: 2026-03-01T13:34:56.5+01:00.
std::string FormatRFC3339Nano(TimePoint t);

// Parses RFC 3339 ("Z" or an offset of at most 23:59; fractional seconds allowed; the
// day must exist in its month and year). A valid time beyond what a time point holds
// (before 1677-09-21 or after 2262-04-11 with nanoseconds in 64 bits) gives the
// earliest or latest time point rather than wrapping around into a time inside.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace base
