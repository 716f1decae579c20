// A source of trigger events (power, USB, lid, failed logins) run by the monitor.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "core/types.h"

namespace core {

// How often the power, lid and USB triggers ask the host for the hardware state.
inline constexpr std::chrono::seconds kHardwarePollInterval{2};

using EmitFunc = std::function<void(const Event&)>;

class TriggerSource {
 public:
  virtual ~TriggerSource() = default;
  // The key under which the source is enabled: "power", "usb", "lid", "login_audit".
  virtual std::string Name() const = 0;
  // Watches the source and calls emit for each detection. Returns when stop is
  // requested (no error) or when it gives up (an error or none).
  virtual base::Status Start(std::stop_token st, EmitFunc emit) = 0;
};

// Whether events of a trigger name count right now; absent enables everything.
using TriggerEnabledFunc = std::function<bool(const std::string& name)>;

}  // namespace core
