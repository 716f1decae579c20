// An alarm action: what the daemon does when an event is published; and the list the
// daemon fires, replaced whole when the configuration is reloaded.
#pragma once

#include <memory>
#include <shared_mutex>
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

// The current list of actions.
class actionHolder {
 public:
  explicit actionHolder(ActionList acts = {}) : acts_(std::move(acts)) {}
  actionHolder(const actionHolder&) = delete;
  actionHolder& operator=(const actionHolder&) = delete;

  // The current list. It stays valid however often set is called afterwards, so a
  // firing in progress is never disturbed by a reload and never delays one.
  ActionList get() const;
  // Replaces the list.
  void set(ActionList acts);

 private:
  mutable std::shared_mutex mu_;
  ActionList acts_;
};

}  // namespace actions
