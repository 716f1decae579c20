// An alarm action: what the daemon does when an event is published.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/types.h"

namespace actions {

class Action {
 public:
  virtual ~Action() = default;
  // Carries the action out for `event` and returns when it has finished, or early once
  // `stop` is requested (then with an error). May run on several threads at once.
  virtual base::Status Fire(std::stop_token stop, const core::Event& event) const = 0;
  // A short fixed name for logs and the test-alert command, e.g. "sound".
  virtual std::string Name() const = 0;
};

// A list of actions. Lists are shared between firings and never changed once built.
using ActionList = std::vector<std::shared_ptr<const Action>>;

}  // namespace actions
