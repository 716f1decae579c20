#include "platform/sensor/callback_state.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>
#include <utility>

#include "platform/sensor/imu_report.h"

namespace sensor {
namespace {

constexpr uint32_t kDefaultKeepOneIn = 8;
constexpr double kTargetHz = 100;
constexpr double kFirstWindowNs = 0.25e9;
constexpr double kLaterWindowNs = 2e9;
// A longer silence (the machine slept, the sensor was re-woken) is no report interval:
// the window starts again after it.
constexpr double kMaxReportGapNs = 0.1e9;
// Rates no sensor delivers: the timestamps are not in the unit assumed.
constexpr double kMinPlausibleHz = 20;
constexpr double kMaxPlausibleHz = 10000;

struct CallbackState {
  std::shared_ptr<RingWriter> accelRing;
  TickUnit ticks;
  uint32_t accelDec = 0;
  uint32_t keepOneIn = kDefaultKeepOneIn;
  uint64_t reports = 0;
  double hz = 0;
  bool measured = false;
  // The measuring window: its first report's timestamp, the last one seen, and how
  // many reports it holds.
  uint64_t windowStart = 0;
  uint64_t lastStamp = 0;
  uint64_t windowReports = 0;
};

// Reports arrive on the reader's run-loop thread while a new Run may install a new
// state from another; the lock covers the swap, the counters and the write.
std::mutex stateMu;
CallbackState state;

double nanos(const CallbackState& s, uint64_t ticks) {
  return static_cast<double>(ticks) * s.ticks.numer / s.ticks.denom;
}

// Counts one report at `stamp` into the measuring window, and when the window is full
// turns it into a rate and a new ratio.
void measure(CallbackState& s, uint64_t stamp) {
  if (s.windowReports == 0 || stamp < s.lastStamp ||
      nanos(s, stamp - s.lastStamp) > kMaxReportGapNs) {
    s.windowStart = s.lastStamp = stamp;
    s.windowReports = 1;
    return;
  }
  s.lastStamp = stamp;
  ++s.windowReports;
  const double span = nanos(s, stamp - s.windowStart);
  if (span < (s.measured ? kLaterWindowNs : kFirstWindowNs)) return;
  s.hz = static_cast<double>(s.windowReports - 1) * 1e9 / span;
  s.measured = true;
  if (s.hz >= kMinPlausibleHz && s.hz <= kMaxPlausibleHz) {
    s.keepOneIn = static_cast<uint32_t>(std::max(1.0, std::round(s.hz / kTargetHz)));
  }
  s.windowStart = stamp;
  s.windowReports = 1;
}

}  // namespace

void InstallCallbackState(std::shared_ptr<RingWriter> accelRing, TickUnit ticks) {
  CallbackState fresh;
  fresh.accelRing = std::move(accelRing);
  if (ticks.numer == 0 || ticks.denom == 0) ticks = {};
  fresh.ticks = ticks;
  {
    std::lock_guard lock(stateMu);
    std::swap(state, fresh);
  }
  // The old ring reference in `fresh` is released here, outside the lock.
}

void accelCallback(void*, int32_t, void*, int, uint32_t, uint8_t* report, long reportLength,
                   uint64_t timeStamp) noexcept {
  if (report == nullptr || reportLength != static_cast<long>(IMUReportSize)) return;
  try {
    std::lock_guard lock(stateMu);
    if (!state.accelRing) return;
    ++state.reports;
    measure(state, timeStamp);
    if (++state.accelDec < state.keepOneIn) return;
    state.accelDec = 0;
    IMUReading r = ParseIMUReport(std::span<const uint8_t, IMUReportSize>(report, IMUReportSize));
    state.accelRing->Write(r.X, r.Y, r.Z);
  } catch (...) {
    // Only a lock can throw here (std::system_error); the report is lost, not the process.
  }
}

ReportRate CurrentReportRate() {
  std::lock_guard lock(stateMu);
  return {state.reports, state.hz, state.keepOneIn};
}

}  // namespace sensor
