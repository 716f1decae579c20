// The values that travel between the daemon's parts: detections, readings, arming
// changes, finished motion bursts and incidents. Plain values, copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time_types.h"

namespace core {

using TimePoint = base::TimePoint;

// One detection from any source. Type is one of "motion", "power_disconnect",
// "lid_open", "lid_close", "usb_connect", "usb_disconnect", "login_failed"; an empty
// Type counts as "motion". Amplitude (g) is set for motion only.
struct Event {
  TimePoint Timestamp{};
  std::string Type;
  double Amplitude = 0;
  std::string Severity;
  std::optional<std::map<std::string, std::string>> Details;  // absent: no map at all
};

// The per-axis means of one batch of raw samples (gravity included) and the magnitude
// of that mean, in g; about 1 g at rest.
struct RawReading {
  double X = 0, Y = 0, Z = 0, Amplitude = 0;
};

// Published by the arming detector when Armed changes.
struct StatusChange {
  TimePoint Timestamp{};
  bool Enabled = false;
  bool Armed = false;
};

// Published by the arming detector when a burst of motion closes.
struct MotionBurst {
  TimePoint Start{};
  TimePoint End{};
  double PeakAmplitude = 0;
  std::string PeakSeverity;
  int64_t EventCount = 0;
  int64_t DurationMs = 0;
};

// A correlated group of events: two or more different triggers within five seconds.
struct Incident {
  std::string ID;                     // "inc-" and the opening moment in Unix nanoseconds
  TimePoint Start{};                  // the moment it opened
  TimePoint End{};                    // the zero time point while open
  std::vector<std::string> Triggers;  // distinct trigger names, first appearance first
  std::vector<Event> Events;          // at most 200, in arrival order
  int64_t WindowMs = 0;
  std::string Severity;
  std::string CloseReason;  // "", "timeout" or "acknowledged"

  // 0 while open, else End - Start in whole milliseconds.
  int64_t DurationMs() const {
    if (End == TimePoint{}) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(End - Start).count();
  }
};

// The name under which an event's source is enabled: its Type, or "motion" when empty.
inline std::string triggerName(const Event& e) { return e.Type.empty() ? "motion" : e.Type; }

}  // namespace core
