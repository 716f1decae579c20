// The charger trigger: "power_disconnect" (severity "high", "source" = "battery") when
// the machine leaves AC power. Reconnecting is only logged.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/trigger_source.h"

namespace core {

// The platform's power-source query: 1 on AC power, 0 on another source, -1 cannot tell.
using PowerSourceFunc = std::function<int()>;

class PowerTrigger : public TriggerSource {
 public:
  explicit PowerTrigger(PowerSourceFunc powerSourceType, base::Clock& clock = base::Clock::Real());

  std::string Name() const override { return "power"; }

  // Polls every 2 seconds until stop; never returns an error. An answer of -1 counts as
  // not on AC, so losing track of the charger while on AC is reported as an unplug.
  base::Status Start(std::stop_token st, EmitFunc emit) override;

 private:
  PowerSourceFunc powerSourceType_;
  base::Clock& clock_;
};

}  // namespace core
