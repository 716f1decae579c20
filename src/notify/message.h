// What `korvalen notify` sends: one message, whatever channel carries it, and the policy
// that turns the daemon's broadcast lines and the passing of time into messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notify {

struct Message {
  // "incident_start", "incident_update", "incident_end", "trigger_event", "stopped",
  // "guarding_again", "heartbeat" or "test".
  std::string kind;
  std::string title;
  std::string text;
  bool urgent = false;  // ntfy priority high, Pushover priority 1
  std::vector<std::string> tags;
  std::string event;  // the broadcast line that caused it (compact JSON), or empty
};

struct PolicySettings {
  bool every_event = false;
  std::chrono::minutes heartbeat{0};  // 0: no heartbeat
};

// Turns broadcasts into messages. Not thread-safe; the caller passes the time, so the
// rules run the same under test as in the program.
//
//  - An incident sends a message when it opens and when it ends. Events inside it send
//    at most one update a minute, except that a rise in severity is sent at once.
//  - A trigger event outside an incident sends a message only with every_event.
//  - Once the daemon has been out of reach for a minute, "Korvalen stopped guarding" is
//    sent once; "guarding again" follows when it is back.
//  - With a heartbeat, "still guarding" every interval while the daemon is reachable.
class Policy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kUpdateInterval{60};
  static constexpr std::chrono::seconds kTamperDelay{60};

  Policy(PolicySettings s, TimePoint now);
  void SetSettings(PolicySettings s, TimePoint now);

  std::vector<Message> OnLine(std::string_view line, TimePoint now);
  std::vector<Message> OnConnected(TimePoint now);
  void OnDisconnected(TimePoint now);
  // The messages that time alone makes due (tamper signal, heartbeat).
  std::vector<Message> OnTick(TimePoint now);
  // When OnTick next has something to say; nullopt when nothing is pending.
  std::optional<TimePoint> NextDeadline() const;

 private:
  struct Open {
    std::string id;
    int severity_rank = 0;
    TimePoint last_sent;
  };
  PolicySettings settings_;
  bool connected_ = false;
  TimePoint down_since_;
  bool stopped_sent_ = false;
  TimePoint next_heartbeat_;
  std::optional<Open> incident_;
};

// 0 for an unknown severity, then low < moderate < medium < high < critical.
int SeverityRank(std::string_view severity);

}  // namespace notify
