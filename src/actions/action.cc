#include "actions/action.h"

#include <mutex>

namespace actions {

ActionList actionHolder::get() const {
  std::shared_lock lock(mu_);
  return acts_;
}

void actionHolder::set(ActionList acts) {
  ActionList old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(acts_, std::move(acts));
  }
  // The last reference to an old action may be released here, outside the lock.
}

}  // namespace actions
