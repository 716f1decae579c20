// The lid trigger: "lid_close" and "lid_open" (severity "moderate") when the lid moves.
#pragma once

#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/trigger_source.h"
#include "platform/host.h"

namespace core {

class LidTrigger : public TriggerSource {
 public:
  // Polls host.ClamshellState(); `host` and `clock` must outlive the trigger.
  explicit LidTrigger(platform::Host& host, base::Clock& clock = base::Clock::Real());

  std::string Name() const override { return "lid"; }

  // Polls every 2 seconds until stop; never returns an error. A later -1 is skipped; a
  // first answer of -1 (a machine without a lid) leaves the trigger idle for the whole
  // run, after one warning.
  base::Status Start(std::stop_token st, EmitFunc emit) override;

 private:
  platform::Host& host_;
  base::Clock& clock_;
};

}  // namespace core
