// The handler's pure pieces, declared apart from its public header so that only the
// handler and its tests see them.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "core/types.h"

namespace core {

// The synthetic event of a test trigger, or nullopt for a name outside the seven.
std::optional<Event> buildTestEvent(const std::string& trigger, TimePoint now);

// The broadcast object of a test event (sorted keys, UTC whole seconds).
std::string buildBroadcastEvent(const Event& e);

// An Event as it appears in a reply: "Timestamp", "Type", "Amplitude", "Severity",
// "Details", the time in RFC 3339 with nanoseconds.
void WriteEventRecord(base::json::Writer& w, const Event& e);

}  // namespace core
