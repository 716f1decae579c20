/*
 * Answers the control socket's commands by driving the detector, monitor, event log, event sink
 * and configuration it was given. Handle picks a method by command name; the method decodes the
 * data text, does its work at once and returns a Response whose payload is a function that writes
 * the JSON later. Those functions therefore hold copies of what they write. Configuration changes
 * share one path, save and then reload, with change_mu_ held from reading the current record to
 * the end of the reload. The monitor, event log, sink and store may each be null, and the methods
 * that use them handle that case.
 */
#include "control/engine_handler.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/time_format.h"
#include "config/profiles.h"
#include "control/messages.h"
#include "core/arming_detector.h"
#include "core/monitor.h"
#include "core/trigger_table.h"
#include "eventlog/event_log.h"

namespace control {

using core::Event;
using core::Incident;
using core::TimePoint;

using core::ArmingState;
using core::Detector;
using core::Monitor;
using eventlog::EventLog;
using eventlog::EventLogEntry;
using eventlog::EventLogRead;
using eventlog::WriteEventLogEntry;
namespace {

using Details = std::map<std::string, std::string>;
using base::json::Writer;

// The ID stays empty in both helpers, and no method here reads the command's ID, so echoing it is
// left to the caller of Handle.
Response Ok(WriteJsonFunc data = {}) { return Response{"", true, std::move(data), ""}; }
Response ErrorResponse(std::string err) { return Response{"", false, {}, std::move(err)}; }

// The "data" value, decoded; nullopt when it is absent or not JSON.
std::optional<nlohmann::json> DecodeData(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  auto v = base::json::Parse(*data);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<int64_t> IntMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::json::FindKey(obj, key);
  // A number written as 5.0 is parsed as a float and so counts as absent.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<std::string> StringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::json::FindKey(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void WriteEntries(Writer& w, const std::vector<EventLogEntry>& entries) {
  // A log with no matching entries gives null, whereas a handler without a log answers with
  // EmptyList's []; clients meet both forms.
  if (entries.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : entries) WriteEventLogEntry(w, e);
  w.EndArray();
}

// The last n entries that `keep` accepts, as ReadLast gives them, no more of the newest
// than fit in kMaxEventsReplyBytes with room to spare for the reply around them (its
// "id" alone may take a request line's 64 KiB). The budget holds while reading: a log
// of long lines would otherwise make one reply hundreds of MiB, and the memory to build
// it more. The cut is logged.
base::Result<std::vector<EventLogEntry>> ReadNewestThatFit(
    EventLog& log, int n, std::function<bool(const EventLogEntry&)> keep, const char* cmd) {
  // Besides the id, this margin has to hold the filters that export_events echoes, which come from
  // the same request line.
  constexpr size_t kEnvelope = 128 * 1024;
  base::Result<EventLogRead> read =
      log.ReadLast(n, {.Keep = std::move(keep), .MaxBytes = kMaxEventsReplyBytes - kEnvelope});
  if (!read) return std::unexpected(read.error());
  if (read->Cut) {
    base::log::Warn(
        "event reply cut to the newest entries that fit",
        {{"cmd", cmd}, {"kept", read->Entries.size()}, {"max_bytes", kMaxEventsReplyBytes}});
  }
  return std::move(read->Entries);
}

WriteJsonFunc EmptyList() {
  return [](Writer& w) { w.BeginArray().EndArray(); };
}

WriteJsonFunc ArmingReply(Detector* d) {
  // Read now and captured by value, so the reply shows the state right after the command, not
  // whatever holds when the line is encoded.
  ArmingState s = d->State();
  return [s](Writer& w) {
    w.BeginObject().Field("armed", s.Armed).Field("enabled", s.Enabled).EndObject();
  };
}

}  // namespace

// --- pure pieces ---

std::optional<Event> buildTestEvent(const std::string& trigger, TimePoint now) {
  return core::BuildTestEvent(trigger, now);
}

// --- dispatch ---

EngineHandler::EngineHandler(EngineHandlerDeps deps)
    : d_(std::move(deps)), started_(d_.Clock->SteadyNow()) {}

bool EngineHandler::Slow(const Command& cmd) const {
  // These are the two commands that read the event log. They may overlap with the others, so what
  // they touch must not rely on commands running one at a time.
  return cmd.Cmd == "get_events" || cmd.Cmd == "export_events";
}

Response EngineHandler::Handle(const Command& cmd) {
  // Names are compared exactly, letter case included. A null request line decodes to an empty name
  // and ends at the unknown command error.
  const std::string& name = cmd.Cmd;
  if (name == "ping") return Ok();
  if (name == "status") return handleStatus();
  if (name == "arm" || name == "disarm" || name == "lock" || name == "unlock") {
    return handleArming(name.c_str());
  }
  if (name == "get_config") return handleGetConfig();
  if (name == "set_config") return handleSetConfig(cmd.Data);
  if (name == "apply_profile") return handleApplyProfile(cmd.Data);
  if (name == "get_events") return handleGetEvents(cmd.Data);
  if (name == "export_events") return handleExportEvents(cmd.Data);
  if (name == "test_event") return handleTestEvent(cmd.Data);
  if (name == "acknowledge_incident") return handleAcknowledgeIncident(cmd.Data);
  return ErrorResponse("unknown command: " + name);
}

Response EngineHandler::handleStatus() {
  config::Config c = d_.Config->Get();
  ArmingState s = d_.Detector->State();
  // Uptime is the difference of two steady clock readings, so setting the system time does not
  // disturb it.
  int64_t uptime =
      std::chrono::duration_cast<std::chrono::milliseconds>(d_.Clock->SteadyNow() - started_)
          .count();
  std::optional<Incident> open;
  if (d_.Monitor != nullptr) open = d_.Monitor->OpenIncident();
  // The callback is optional; without one the answer is false.
  const bool awake = d_.KeepingAwake && d_.KeepingAwake();
  // The version is copied by name because using d_ inside the function would capture this instead
  // and tie the reply to the handler's lifetime.
  return Ok([=, version = d_.Version](Writer& w) {
    // Keys go out in alphabetical order, as in the other replies assembled by hand here; a new key
    // belongs at its sorted place.
    w.BeginObject().Field("armed", s.Armed).Field("cooldown_ms", c.CooldownMs);
    w.Field("enabled", s.Enabled);
    // Not a key of the reply's own: present only while keep-awake is on.
    if (c.KeepAwake.Enabled) w.Field("keeping_awake", awake);
    w.Field("motion_available", s.MotionAvailable);
    w.Field("only_when_locked", c.OnlyWhenLocked);
    if (open) {
      w.Key("open_incident").BeginObject().Field("incident_id", open->ID);
      w.Field("severity", open->Severity);
      w.Field("started_at", base::FormatUTCSeconds(open->Start));
      w.Key("triggers").StringList(open->Triggers).EndObject();
    }
    w.Field("profile", c.Profile).Field("sensitivity", c.Sensitivity);
    w.Key("triggers").BeginObject();
    // The trigger table drives this list, so a trigger added there appears in the status without a
    // change here.
    for (const core::TriggerInfo& t : core::Triggers()) w.Field(t.Name, t.SwitchedOn(c));
    w.EndObject();
    w.Field("uptime_ms", uptime).Field("version", version).EndObject();
  });
}

Response EngineHandler::handleArming(const char* cmd) {
  std::string_view c = cmd;
  if (c == "arm") {
    d_.Detector->Arm();
  } else if (c == "disarm") {
    d_.Detector->Disarm();
  } else {
    // Whatever is not arm, disarm or lock counts as unlock here, so Handle must pass on only the
    // four names it checks.
    d_.Detector->SetLocked(c == "lock");
  }
  return Ok(ArmingReply(d_.Detector));
}

Response EngineHandler::handleGetConfig() {
  config::Config c = d_.Config->Get();
  return Ok([c](Writer& w) { config::WriteJson(w, c); });
}

// Returns the error text, or nullopt on success, so a set result means failure. Saving comes
// first: when it fails, the running configuration has not been touched. When the reload fails, the
// new file is already in place. Callers hold change_mu_.
std::optional<std::string> EngineHandler::saveAndReload(const config::Config& c) {
  // The process's own $HOME store, used when the dependencies name no other.
  const config::Store own;
  const config::Store& store = d_.Store != nullptr ? *d_.Store : own;
  if (auto st = store.Save(c); !st) return "save failed: " + st.error().text();
  if (auto r = d_.Config->Reload(); !r) return "reload failed: " + r.error().text();
  return std::nullopt;
}

Response EngineHandler::handleSetConfig(const std::optional<std::string>& data) {
  if (!data) return ErrorResponse("missing data");
  // Held from reading the current record until the reload is done. Otherwise two overlapping
  // changes could start from the same record, and the later save would drop the earlier one's
  // values.
  std::lock_guard lock(change_mu_);
  // The patch is merged in JSON form because only there can a key the client left out be told from
  // one set to false or 0.
  auto target = base::json::Parse(config::Encode(d_.Config->Get(), 0));
  if (!target) return ErrorResponse("marshal current config: " + target.error().text());
  auto patch = base::json::Parse(*data);
  if (!patch) return ErrorResponse("invalid config data: " + patch.error().text());
  // A null patch acts as {}: nothing changes, but the record is still saved and reloaded.
  if (patch->is_null()) *patch = nlohmann::json::object();
  if (!patch->is_object()) {
    return ErrorResponse(
        fmt::format("invalid config data: json: cannot unmarshal {} into Go value of type "
                    "map[string]interface {{}}",
                    patch->is_array()     ? "array"
                    : patch->is_string()  ? "string"
                    : patch->is_boolean() ? "bool"
                                          : "number"));
  }
  config::deepMerge(*target, *patch);
  // Decoding starts from the zero record, not the defaults, since an empty profile is left out of
  // the encoded form and would otherwise come back as "default".
  config::Config next = config::ZeroConfig();
  if (auto st = config::DecodeInto(*target, next); !st) {
    return ErrorResponse("invalid merged config: " + st.error().text());
  }
  // Refused before saving: a file the next load would reject must never be written.
  if (auto st = config::Validate(next); !st) {
    return ErrorResponse("invalid merged config: " + st.error().text());
  }
  if (auto err = saveAndReload(next)) return ErrorResponse(*err);
  // Echoes the record as it was saved, not as the reload read it back.
  return Ok([next](Writer& w) { config::WriteJson(w, next); });
}

Response EngineHandler::handleApplyProfile(const std::optional<std::string>& data) {
  if (!data) return ErrorResponse("missing data");
  auto v = base::json::Parse(*data);
  if (!v) return ErrorResponse("invalid data: " + v.error().text());
  std::string name;
  base::json::ObjectReader r(*v, "ApplyProfileData");
  r.Read("profile", name);
  // The reader keeps its error until asked, so the name may be used only after this check.
  if (auto st = r.status(); !st) return ErrorResponse("invalid data: " + st.error().text());

  std::lock_guard lock(change_mu_);
  // Works on a copy, so an unknown name or a failed save leaves the running configuration as it
  // was.
  config::Config c = d_.Config->Get();
  if (!config::applyProfile(c, name)) {
    // The names in this message are written out by hand and have to be kept in step with the table
    // in profiles.cc.
    return ErrorResponse("unknown profile: " + name +
                         " (available: default, tranquil, travel, paranoid)");
  }
  if (auto err = saveAndReload(c)) return ErrorResponse(*err);
  return Ok([c, name](Writer& w) {
    w.BeginObject().Key("config");
    config::WriteJson(w, c);
    w.Field("profile", name).EndObject();
  });
}

Response EngineHandler::handleGetEvents(const std::optional<std::string>& data) {
  int64_t limit = 50;
  // Data that is missing, malformed or not an object is no error here; the limit simply stays at
  // 50. The same goes for a limit that is null, a string, a fraction or below 1.
  if (auto v = DecodeData(data); v && v->is_object()) {
    const nlohmann::json* l = base::json::FindKey(*v, "limit");
    bool bad = l != nullptr && !l->is_null() && !l->is_number_integer();
    if (!bad && l != nullptr && l->is_number_integer() && l->get<int64_t>() >= 1) {
      limit = l->get<int64_t>();
    }
  }
  // Capping before the cast to int below keeps a huge request from overflowing: 10000000000
  // becomes 500.
  if (limit > 500) limit = 500;
  if (d_.EventLog == nullptr) return Ok(EmptyList());
  auto entries = ReadNewestThatFit(*d_.EventLog, static_cast<int>(limit), {}, "get_events");
  if (!entries) return ErrorResponse("read events: " + entries.error().text());
  return Ok([e = std::move(*entries)](Writer& w) { WriteEntries(w, e); });
}

Response EngineHandler::handleExportEvents(const std::optional<std::string>& data) {
  int64_t limit = 500;
  std::string trigger, since, until;
  if (auto v = DecodeData(data); v && v->is_object()) {
    // Each field that has the right type is taken; the others keep their default.
    if (auto l = IntMember(*v, "limit")) limit = *l;
    if (auto s = StringMember(*v, "trigger")) trigger = *s;
    if (auto s = StringMember(*v, "since")) since = *s;
    if (auto s = StringMember(*v, "until")) until = *s;
  }
  // Unlike get_events, a limit below 1 gives the maximum: 0 and -3 both become 500.
  if (limit > 500 || limit < 1) limit = 500;
  if (d_.EventLog == nullptr) return Ok(EmptyList());
  std::optional<TimePoint> from, to;
  // A bound that does not parse stays unset, which leaves that side of the range open.
  if (!since.empty()) from = base::ParseRFC3339(since);
  if (!until.empty()) to = base::ParseRFC3339(until);
  // Refers to this call's locals, so the filter must not be used after the function returns.
  auto matches = [&](const EventLogEntry& e) {
    // An entry with no trigger name counts as motion, so asking for "motion" finds it too.
    if (!trigger.empty() && e.Trigger != trigger && !(trigger == "motion" && e.Trigger.empty())) {
      return false;
    }
    if (from || to) {
      // An entry whose timestamp cannot be read is dropped, but only when a bound is set. Both
      // bounds are inclusive: an entry stamped exactly at since or until is kept.
      auto t = base::ParseRFC3339(e.Timestamp);
      if (!t || (from && *t < *from) || (to && *t > *to)) return false;
    }
    return true;
  };
  auto entries = ReadNewestThatFit(*d_.EventLog, static_cast<int>(limit), matches, "export_events");
  if (!entries) return ErrorResponse("read events: " + entries.error().text());
  return Ok([kept = std::move(*entries), trigger, since, until](Writer& w) {
    // The count covers the entries in this reply, so it falls below the number of matches when the
    // limit or the byte budget cut them. The filters are echoed as the client sent them.
    w.BeginObject().Field("count", kept.size()).Key("events");
    WriteEntries(w, kept);
    w.Key("filters").BeginObject().Field("since", since).Field("trigger", trigger);
    w.Field("until", until).EndObject().EndObject();
  });
}

Response EngineHandler::handleTestEvent(const std::optional<std::string>& data) {
  std::string trigger;
  if (auto v = DecodeData(data); v && v->is_object()) {
    if (auto t = StringMember(*v, "trigger")) trigger = *t;
  }
  // A missing, empty or non-string trigger means a motion test.
  if (trigger.empty()) trigger = "motion";
  auto ev = buildTestEvent(trigger, d_.Clock->Now());
  if (!ev) return ErrorResponse("unknown trigger type: " + trigger);
  // Without a sink nothing is delivered, and the reply still carries the event that was built.
  if (d_.Sink != nullptr) {
    // Logged and broadcast whatever became of the alarm; the client learns it never ran.
    if (auto st = d_.Sink->Deliver(*ev, EventSink::Origin::kTest); !st) {
      return ErrorResponse("firing actions: " + st.error().text());
    }
  }
  return Ok([e = *ev, trigger](Writer& w) {
    w.BeginObject().Key("event");
    WriteEventRecord(w, e);
    w.Field("simulated", true).Field("trigger", trigger).EndObject();
  });
}

Response EngineHandler::handleAcknowledgeIncident(const std::optional<std::string>& data) {
  if (d_.Monitor == nullptr) return ErrorResponse("monitor not running");
  std::string id;
  // Data may be left out, which passes an empty id to the monitor; data that is present must
  // decode, or the command is refused before any incident is touched.
  if (data) {
    auto v = base::json::Parse(*data);
    if (!v) return ErrorResponse("invalid data: " + v.error().text());
    base::json::ObjectReader r(*v, "AcknowledgeIncidentData");
    r.Read("incident_id", id);
    if (auto st = r.status(); !st) return ErrorResponse("invalid data: " + st.error().text());
  }
  auto closed = d_.Monitor->AcknowledgeIncident(id);
  if (!closed) return ErrorResponse(closed.error().text());
  // The reply is built from the closed incident that the monitor returned, so it needs no second
  // lookup.
  Incident inc = std::move(*closed);
  return Ok([inc](Writer& w) {
    w.BeginObject().Field("duration_ms", inc.DurationMs()).Field("incident_id", inc.ID);
    w.Field("reason", inc.CloseReason).Field("severity", inc.Severity);
    w.Key("triggers").StringList(inc.Triggers).EndObject();
  });
}

}  // namespace control
