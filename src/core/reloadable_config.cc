/*
 * Turns SIGHUPs into reloads that do not overlap: onSignal starts a task when none is running and
 * otherwise just sets pending_, which run checks after each reload. Both flags are guarded by mu_,
 * which is not held while reload_ works, so a signal can be noted meanwhile.
 */
#include "core/reloadable_config.h"

#include <signal.h>

#include "base/log.h"
#include "base/task_group.h"

namespace core {

SighupListener::SighupListener(std::function<base::Status()> reload)
    : reload_(std::move(reload)), listener_({SIGHUP}, [this](int) { onSignal(); }) {}

base::Result<std::unique_ptr<SighupListener>> SighupListener::Start(
    std::function<base::Status()> reload) {
  return std::unique_ptr<SighupListener>(new SighupListener(std::move(reload)));
}

void SighupListener::onSignal() {
  std::unique_lock lock(mu_);
  if (running_) {
    pending_ = true;
    return;
  }
  running_ = true;
  // The previous task has left its loop; joining it takes no time.
  std::jthread previous = std::move(task_);
  lock.unlock();
  if (previous.joinable()) previous.join();
  auto task = base::StartThread("reload", [this] {
    base::SetThreadName("kv-reload");
    run();
  });
  if (!task) {
    base::log::Warn("reloading on the signal task", {{"error", task.error()}});
    run();
    return;
  }
  lock.lock();
  task_ = std::move(*task);
}

void SighupListener::run() {
  for (;;) {
    base::log::Info("SIGHUP received, reloading config");
    if (auto done = reload_(); done) {
      base::log::Info("config reloaded successfully");
    } else {
      base::log::Error("config reload failed", {{"error", done.error()}});
    }
    std::lock_guard lock(mu_);
    // Testing pending_ and clearing running_ under one lock loses no signal: a SIGHUP is either
    // seen here or finds running_ false and starts a new task.
    if (!std::exchange(pending_, false)) {
      running_ = false;
      return;
    }
  }
}

}  // namespace core
