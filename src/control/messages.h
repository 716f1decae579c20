// The messages of the JSON-lines protocol: what `watch --stdio` writes on standard
// output and what both output loops broadcast to control clients. Each builder returns
// one compact JSON object (no line feed) whose first key is "type".
//
// Every encoding of an Event sits here, side by side: the protocol message, the
// broadcast and the reply record of test_event.
#pragma once

#include <string>

#include "base/json.h"
#include "config/config.h"
#include "core/types.h"

namespace control {

// "event" for motion (an empty Type counts as motion), "trigger_event" otherwise.
std::string buildEventMsg(const core::Event& e);
std::string buildIncidentStartMsg(const core::Incident& inc);
std::string buildIncidentEndMsg(const core::Incident& inc);
std::string buildStatusMsg(core::TimePoint t, bool enabled, bool armed);

std::string buildStartedMsg(core::TimePoint now, const config::Config& effective);
std::string buildReadingMsg(const core::RawReading& r);
std::string buildShutdownMsg(core::TimePoint now);
// Sent to socket clients when an incident opens in stdio mode.
std::string buildCaptureRequestMsg();

// The broadcast of a test event: keys in ascending order, "amplitude" and "details"
// (null when absent) always present, UTC whole seconds.
std::string buildBroadcastEvent(const core::Event& e);

// An Event as test_event's reply carries it: "Timestamp", "Type", "Amplitude",
// "Severity", "Details", the time in RFC 3339 with nanoseconds.
void WriteEventRecord(base::json::Writer& w, const core::Event& e);

}  // namespace control
