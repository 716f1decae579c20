// The messages of the JSON-lines protocol: what `watch --stdio` writes on standard
// output and what both output loops broadcast to control clients. Each builder returns
// one compact JSON object (no line feed) whose first key is "type".
#pragma once

#include <string>

#include "config/config.h"
#include "core/types.h"

namespace core {

// "event" for motion (an empty Type counts as motion), "trigger_event" otherwise.
std::string buildEventMsg(const Event& e);
std::string buildIncidentStartMsg(const Incident& inc);
std::string buildIncidentEndMsg(const Incident& inc);
std::string buildStatusMsg(TimePoint t, bool enabled, bool armed);

std::string buildStartedMsg(TimePoint now, const config::Config& effective);
std::string buildReadingMsg(const RawReading& r);
std::string buildShutdownMsg(TimePoint now);
// Sent to socket clients when an incident opens in stdio mode.
std::string buildCaptureRequestMsg();

}  // namespace core
