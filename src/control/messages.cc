/*
 * Turns events, incidents, status and sensor readings into the JSON text sent to clients. Each
 * build function fills a writer of its own and hands back the finished string, so no state is
 * shared between calls. An event has three encodings that differ in key order, time precision and
 * how they treat missing values, so a change to one does not carry over to the others.
 */
#include "control/messages.h"

#include "base/json.h"
#include "base/time_format.h"
#include "version.h"

namespace control {

using core::Event;
using core::Incident;
using core::RawReading;
using core::TimePoint;
namespace {

// Leaves the object open: the caller adds its own fields after the shared ones and must call
// EndObject before Take.
void IncidentHead(base::json::Writer& w, const char* type, const Incident& inc, TimePoint t) {
  w.BeginObject().Field("type", type).Field("incident_id", inc.ID);
  w.Field("timestamp", base::FormatUTCSeconds(t));
  w.Key("triggers").BeginArray();
  for (const auto& name : inc.Triggers) w.String(name);
  w.EndArray();
  w.Field("event_count", inc.Events.size());
}

}  // namespace

std::string buildEventMsg(const Event& e) {
  base::json::Writer w;
  if (e.Type.empty() || e.Type == "motion") {
    w.BeginObject().Field("type", "event").Field("timestamp", base::FormatUTCSeconds(e.Timestamp));
    // Zero amplitude is left out here, while buildBroadcastEvent writes it: an event with an empty
    // Type and amplitude 0 carries just type, timestamp and severity.
    if (e.Amplitude != 0) w.Field("amplitude", e.Amplitude);
    w.Field("severity", e.Severity).EndObject();
  } else {
    w.BeginObject().Field("type", "trigger_event");
    w.Field("timestamp", base::FormatUTCSeconds(e.Timestamp)).Field("trigger", e.Type);
    w.Field("severity", e.Severity);
    // Absent and empty details are treated alike: the key is dropped.
    if (e.Details && !e.Details->empty()) w.Key("details").StringMap(*e.Details);
    w.EndObject();
  }
  return w.Take();
}

std::string buildIncidentStartMsg(const Incident& inc) {
  base::json::Writer w;
  IncidentHead(w, "incident_start", inc, inc.Start);
  w.Field("window_ms", inc.WindowMs).Field("severity", inc.Severity).EndObject();
  return w.Take();
}

std::string buildIncidentEndMsg(const Incident& inc) {
  base::json::Writer w;
  // The timestamp is the end of the incident, so End and CloseReason must be set before this is
  // called.
  IncidentHead(w, "incident_end", inc, inc.End);
  w.Field("duration_ms", inc.DurationMs()).Field("severity", inc.Severity);
  w.Field("reason", inc.CloseReason).EndObject();
  return w.Take();
}

std::string buildStatusMsg(TimePoint t, bool enabled, bool armed) {
  base::json::Writer w;
  w.BeginObject().Field("type", "status").Field("timestamp", base::FormatUTCSeconds(t));
  w.Field("enabled", enabled).Field("armed", armed).EndObject();
  return w.Take();
}

std::string buildStartedMsg(TimePoint now, const config::Config& c) {
  base::json::Writer w;
  w.BeginObject().Field("type", "started").Field("timestamp", base::FormatUTCSeconds(now));
  w.Field("version", KORVALEN_VERSION).Field("sensitivity", c.Sensitivity);
  w.Field("cooldown_ms", c.CooldownMs).Field("only_when_locked", c.OnlyWhenLocked).EndObject();
  return w.Take();
}

std::string buildReadingMsg(const RawReading& r) {
  base::json::Writer w;
  w.BeginObject().Field("type", "reading").Field("x", r.X).Field("y", r.Y).Field("z", r.Z);
  w.Field("amplitude", r.Amplitude).EndObject();
  return w.Take();
}

std::string buildShutdownMsg(TimePoint now) {
  base::json::Writer w;
  w.BeginObject().Field("type", "shutdown").Field("timestamp", base::FormatUTCSeconds(now));
  w.EndObject();
  return w.Take();
}

std::string buildCaptureRequestMsg() { return R"({"type":"capture_request"})"; }

// The calls follow the key order by hand, "trigger" before "type" because r sorts before y, so a
// new field must be inserted at its sorted place.
std::string buildBroadcastEvent(const Event& e) {
  base::json::Writer w;
  std::string ts = base::FormatUTCSeconds(e.Timestamp);
  if (e.Type.empty() || e.Type == "motion") {
    w.BeginObject().Field("amplitude", e.Amplitude).Field("severity", e.Severity);
    w.Field("timestamp", ts).Field("type", "event").EndObject();
  } else {
    w.BeginObject().Key("details");
    // Details that are present but empty still go through StringMap; null stands for absent ones
    // alone.
    if (e.Details) {
      w.StringMap(*e.Details);
    } else {
      w.Null();
    }
    w.Field("severity", e.Severity).Field("timestamp", ts).Field("trigger", e.Type);
    w.Field("type", "trigger_event").EndObject();
  }
  return w.Take();
}

// Writes one complete object into the caller's writer, so it can sit inside a larger reply. Type
// goes out as it is, with an empty one staying empty rather than becoming motion.
void WriteEventRecord(base::json::Writer& w, const Event& e) {
  w.BeginObject().Field("Timestamp", base::FormatRFC3339Nano(e.Timestamp));
  w.Field("Type", e.Type).Field("Amplitude", e.Amplitude).Field("Severity", e.Severity);
  w.Key("Details");
  if (e.Details) {
    w.StringMap(*e.Details);
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace control
