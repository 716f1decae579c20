/*
 * Decides which broadcast lines and which stretches of time become messages, and words them.
 * OnLine follows the open incident and thins out its events, while OnConnected, OnDisconnected and
 * OnTick track whether the daemon is reachable. Nothing here reads a clock or sleeps: the caller
 * passes the time in, asks NextDeadline how long it may wait, and then calls OnTick. The returned
 * messages are not kept, so the caller must send them.
 */
#include "notify/message.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace notify {
namespace {

// A missing key or a value that is not a string gives an empty string, so an incomplete broadcast
// still yields a message.
std::string Str(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Joined(const nlohmann::json& v, const char* key) {
  std::string out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += e.get<std::string>();
  }
  return out;
}

// Fractions are cut off, not rounded: 59999 ms gives "59s", 125000 ms "2m 5s" and 5400000 ms "1h
// 30m".
std::string Duration(const nlohmann::json& v) {
  auto it = v.find("duration_ms");
  if (it == v.end() || !it->is_number()) return "?";
  auto s = static_cast<int64_t>(it->get<double>() / 1000);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
}

// Leaves the event empty; OnLine fills it in afterwards for messages that a broadcast caused.
Message Plain(std::string kind, std::string title, std::string text, bool urgent,
              std::vector<std::string> tags) {
  return Message{std::move(kind), std::move(title), std::move(text), urgent, std::move(tags), ""};
}

}  // namespace

// Ranks exist to be compared. An unknown severity ranks lowest, so it can never count as a rise
// within an incident.
int SeverityRank(std::string_view s) {
  if (s == "low") return 1;
  if (s == "moderate") return 2;
  if (s == "medium") return 3;
  if (s == "high") return 4;
  if (s == "critical") return 5;
  return 0;
}

// Starts out disconnected as of now, so a daemon that never answers is reported too, once
// kTamperDelay has passed.
Policy::Policy(PolicySettings s, TimePoint now)
    : settings_(s), down_since_(now), next_heartbeat_(now + s.heartbeat) {}

void Policy::SetSettings(PolicySettings s, TimePoint now) {
  // Restarts the interval only when it changed, so applying the same settings again does not put
  // off a heartbeat. The comparison needs the old settings, hence the assignment after it.
  if (s.heartbeat != settings_.heartbeat) next_heartbeat_ = now + s.heartbeat;
  settings_ = s;
}

std::vector<Message> Policy::OnLine(std::string_view line, TimePoint now) {
  std::vector<Message> out;
  auto parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::json& v = *parsed;
  const std::string type = Str(v, "type");
  const std::string event(line);  // the broadcast as the daemon wrote it

  if (type == "incident_start") {
    const std::string severity = Str(v, "severity");
    // The opening message counts as the last one sent, so events that are no rise stay quiet for
    // the first minute.
    incident_ = Open{Str(v, "incident_id"), SeverityRank(severity), now};
    Message m =
        Plain("incident_start", fmt::format("Korvalen: incident ({})", severity),
              fmt::format("Incident {} opened at {}: {} (severity {})", Str(v, "incident_id"),
                          Str(v, "timestamp"), Joined(v, "triggers"), severity),
              true, {"rotating_light"});
    m.event = event;
    out.push_back(std::move(m));
  } else if (type == "incident_end") {
    // Ends whatever incident is open, without comparing ids.
    incident_.reset();
    const std::string reason = Str(v, "reason");
    const bool acked = reason == "acknowledged";
    Message m = Plain("incident_end",
                      acked ? "Korvalen: incident acknowledged" : "Korvalen: incident closed",
                      fmt::format("Incident {} {} after {} ({}): {}", Str(v, "incident_id"),
                                  acked ? "acknowledged" : "closed", Duration(v),
                                  reason.empty() ? "no reason" : reason, Joined(v, "triggers")),
                      false, {acked ? "white_check_mark" : "information_source"});
    m.event = event;
    out.push_back(std::move(m));
  } else if (type == "trigger_event" || type == "event") {
    const std::string trigger = type == "event" ? "motion" : Str(v, "trigger");
    const std::string severity = Str(v, "severity");
    const int rank = SeverityRank(severity);
    if (incident_) {
      const bool rise = rank > incident_->severity_rank;
      // With a moderate incident opened at 0 s, a low event at 30 s is dropped, a high one at 40 s
      // is sent at once, and the next without a rise goes out from 100 s on. A dropped event
      // leaves last_sent alone, so a steady stream cannot keep pushing the update back.
      if (!rise && now - incident_->last_sent < kUpdateInterval) return out;
      // Keeps the highest rank so far. Otherwise a low update in a high incident would make the
      // next high event look like a rise.
      incident_->severity_rank = std::max(incident_->severity_rank, rank);
      incident_->last_sent = now;
      Message m = Plain(
          "incident_update",
          rise ? fmt::format("Korvalen: incident now {}", severity) : "Korvalen: incident goes on",
          fmt::format("Incident {}: {} at {} (severity {})", incident_->id, trigger,
                      Str(v, "timestamp"), severity),
          true, {"rotating_light"});
      m.event = event;
      out.push_back(std::move(m));
    } else if (settings_.every_event) {
      Message m =
          Plain("trigger_event", fmt::format("Korvalen: {}", trigger),
                fmt::format("{} at {} (severity {})", trigger, Str(v, "timestamp"), severity),
                rank >= SeverityRank("high"), {"warning"});
      m.event = event;
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<Message> Policy::OnConnected(TimePoint now) {
  std::vector<Message> out;
  connected_ = true;
  next_heartbeat_ = now + settings_.heartbeat;
  // An outage shorter than kTamperDelay was never announced, so its end is not either.
  if (stopped_sent_) {
    stopped_sent_ = false;
    out.push_back(Plain("guarding_again", "Korvalen: guarding again",
                        "Korvalen is guarding again: its daemon answers once more.", false,
                        {"white_check_mark"}));
  }
  return out;
}

void Policy::OnDisconnected(TimePoint now) {
  // Repeated calls during one outage must not move down_since_, or the stopped message would keep
  // being put off.
  if (!connected_) return;
  connected_ = false;
  down_since_ = now;
  // Whatever was open may have closed unseen; the next incident starts afresh.
  incident_.reset();
}

std::vector<Message> Policy::OnTick(TimePoint now) {
  std::vector<Message> out;
  if (!connected_ && !stopped_sent_ && now - down_since_ >= kTamperDelay) {
    stopped_sent_ = true;
    out.push_back(Plain("stopped", "Korvalen stopped guarding",
                        "Korvalen stopped guarding: its daemon has not answered for a minute.",
                        true, {"warning"}));
  }
  if (connected_ && settings_.heartbeat.count() > 0 && now >= next_heartbeat_) {
    // Counted from now, not from the missed deadline, so a late tick sends one heartbeat rather
    // than a burst.
    next_heartbeat_ = now + settings_.heartbeat;
    out.push_back(Plain("heartbeat", "Korvalen: still guarding", "Korvalen is still guarding.",
                        false, {"shield"}));
  }
  return out;
}

// The conditions mirror those in OnTick and must change with them, or the caller would wake for
// nothing or sleep past a message. The result can already lie in the past until OnTick has run.
std::optional<Policy::TimePoint> Policy::NextDeadline() const {
  std::optional<TimePoint> next;
  if (!connected_ && !stopped_sent_) next = down_since_ + kTamperDelay;
  if (connected_ && settings_.heartbeat.count() > 0) {
    if (!next || next_heartbeat_ < *next) next = next_heartbeat_;
  }
  return next;
}

}  // namespace notify
