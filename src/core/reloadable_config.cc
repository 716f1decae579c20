#include "core/reloadable_config.h"

#include <signal.h>

#include "base/log.h"
#include "base/task_group.h"

namespace core {

SighupListener::SighupListener(std::function<base::Status()> reload)
    : reload_(std::move(reload)),
      // The signal dispatcher must never wait, so a signal that finds the slot taken is
      // simply dropped: the reload it asks for is already pending.
      listener_({SIGHUP}, [this](int sig) { signals_.TrySend(sig); }) {}

base::Result<std::unique_ptr<SighupListener>> SighupListener::Start(
    std::function<base::Status()> reload) {
  std::unique_ptr<SighupListener> l(new SighupListener(std::move(reload)));
  auto task = base::StartThread("reload", [self = l.get()](std::stop_token st) {
    base::SetThreadName("kv-sighup");
    while (self->signals_.Receive(st)) {
      base::log::Info("SIGHUP received, reloading config");
      if (auto done = self->reload_(); done) {
        base::log::Info("config reloaded successfully");
      } else {
        base::log::Error("config reload failed", {{"error", done.error()}});
      }
    }
  });
  if (!task) return std::unexpected(task.error());
  l->task_ = std::move(*task);
  return l;
}

}  // namespace core
