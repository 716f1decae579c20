// The current list of actions, replaced whole when the configuration is reloaded.
#pragma once

#include <shared_mutex>

#include "actions/action.h"

namespace actions {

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
