/*
 * Samples the power source and reports the step from AC to anything else; the state read before
 * the loop is the baseline, so a start on battery emits nothing until AC has been seen once.
 */
#include "core/trigger_power.h"

#include "base/log.h"

namespace core {

PowerTrigger::PowerTrigger(platform::Host& host, base::Clock& clock) : host_(host), clock_(clock) {}

base::Status PowerTrigger::Start(std::stop_token st, EmitFunc emit) {
  bool on_ac = host_.PowerSourceType() == 1;
  base::log::Info("power trigger started", {{"on_ac", on_ac}});
  while (clock_.Sleep(kHardwarePollInterval, st)) {
    const TimePoint now = clock_.Now();
    const bool now_on_ac = host_.PowerSourceType() == 1;
    if (on_ac && !now_on_ac) {
      base::log::Info("charger disconnected");
      if (emit) {
        emit(Event{.Timestamp = now,
                   .Type = "power_disconnect",
                   .Amplitude = 0,
                   .Severity = "high",
                   .Details = std::map<std::string, std::string>{{"source", "battery"}}});
      }
    } else if (!on_ac && now_on_ac) {
      base::log::Info("charger connected");
    }
    // Stored on every poll, so AC, battery, battery, AC, battery gives two events, not three.
    on_ac = now_on_ac;
  }
  return {};
}

}  // namespace core
