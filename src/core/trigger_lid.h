// The lid trigger: "lid_close" and "lid_open" (severity "moderate") when the lid moves.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/trigger_source.h"

namespace core {

// The platform's clamshell query: 1 lid closed, 0 open, -1 cannot tell.
using ClamshellStateFunc = std::function<int()>;

class LidTrigger : public TriggerSource {
 public:
  explicit LidTrigger(ClamshellStateFunc getClamshellState,
                      base::Clock& clock = base::Clock::Real());

  std::string Name() const override { return "lid"; }

  // Polls every 2 seconds until stop; never returns an error. A later -1 is skipped; a
  // first answer of -1 (a machine without a lid) leaves the trigger idle for the whole
  // run, after one warning.
  base::Status Start(std::stop_token st, EmitFunc emit) override;

 private:
  ClamshellStateFunc getClamshellState_;
  base::Clock& clock_;
};

}  // namespace core
