// The program's time types, apart from the Clock that produces them: code that only
// stores or formats times (the analyser's events, timestamps) does not pull in timers,
// queues and mutexes.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A configured wait of `ms` milliseconds, clamped to [0, 100 years]: longer waits are
// indistinguishable from "never" and would overflow the deadline arithmetic of a
// nanosecond clock.
constexpr Duration CappedMillis(int64_t ms) {
  constexpr int64_t kMaxMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(ms < 0 ? 0 : ms > kMaxMs ? kMaxMs : ms);
}

}  // namespace base
