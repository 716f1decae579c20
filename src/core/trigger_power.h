// The charger trigger: "power_disconnect" (severity "high", "source" = "battery") when
// the machine leaves AC power. Reconnecting is only logged.
#pragma once

#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/trigger_source.h"
#include "platform/host.h"

namespace core {

class PowerTrigger : public TriggerSource {
 public:
  // Polls host.PowerSourceType(); `host` and `clock` must outlive the trigger.
  explicit PowerTrigger(platform::Host& host, base::Clock& clock = base::Clock::Real());

  std::string Name() const override { return "power"; }

  // Polls every 2 seconds until stop; never returns an error. An answer of -1 counts as
  // not on AC, so losing track of the charger while on AC is reported as an unplug.
  base::Status Start(std::stop_token st, EmitFunc emit) override;

 private:
  platform::Host& host_;
  base::Clock& clock_;
};

}  // namespace core
