#include "core/reloadable_config.h"

#include <signal.h>

#include "base/log.h"
#include "base/thread_name.h"

namespace core {

SighupListener::SighupListener(std::function<base::Status()> reload)
    : task_([this, reload = std::move(reload)](std::stop_token st) {
        base::SetThreadName("kv-sighup");
        while (signals_.Receive(st)) {
          base::log::Info("SIGHUP received, reloading config");
          if (auto done = reload(); done) {
            base::log::Info("config reloaded successfully");
          } else {
            base::log::Error("config reload failed", {{"error", done.error()}});
          }
        }
      }),
      // The signal dispatcher must never wait, so a signal that finds the slot taken is
      // simply dropped: the reload it asks for is already pending.
      listener_({SIGHUP}, [this](int sig) { signals_.TrySend(sig); }) {}

SighupListener::~SighupListener() {
  listener_.Stop();
  task_.request_stop();
  task_.join();
}

}  // namespace core
