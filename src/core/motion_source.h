// A source of motion events: the accelerometer seen through the vibration analyser.
// The arming detector starts it, gives it its settings and callbacks, and restarts it
// when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/error.h"
#include "base/queue.h"
#include "core/types.h"

namespace core {

struct AccelConfig {
  double Sensitivity = 0;                     // used when SensitivityFn is absent
  std::function<double()> SensitivityFn;      // the live threshold, asked per event
  std::chrono::nanoseconds PollInterval{0};   // 0: 10 ms
  int64_t MaxBatch = 0;                       // 0: 200
  std::chrono::nanoseconds ResetInterval{0};  // 0: 3 s

  double threshold() const { return SensitivityFn ? SensitivityFn() : Sensitivity; }
  // A copy in which each of the last three fields that is exactly zero gets its default.
  AccelConfig withDefaults() const {
    AccelConfig c = *this;
    if (c.PollInterval.count() == 0) c.PollInterval = std::chrono::milliseconds(10);
    if (c.MaxBatch == 0) c.MaxBatch = 200;
    if (c.ResetInterval.count() == 0) c.ResetInterval = std::chrono::seconds(3);
    return c;
  }
};

// An empty signal asking the source to start over with a fresh analyser.
struct ResetRequest {};

class MotionSource {
 public:
  virtual ~MotionSource() = default;
  // Blocks for the life of the source and returns only with an error: the stop cause
  // (base::kCanceled) when stop is requested. on_reading may be empty; resets may be
  // null. Callbacks run on the caller's task and must not block.
  virtual base::Status Start(std::stop_token st, const AccelConfig& cfg,
                             std::function<void(const Event&)> on_event,
                             std::function<void(const RawReading&)> on_reading,
                             base::Queue<ResetRequest>* resets) = 0;
};

}  // namespace core
