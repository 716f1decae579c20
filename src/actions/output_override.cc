#include "actions/output_override.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task_group.h"

namespace actions {

struct OutputOverride::State {
  std::mutex mu;
  std::condition_variable cv;
  platform::Host* host = nullptr;
  int holders = 0;
  int percent = 100;
  std::optional<platform::ConsoleUserInfo> owner;
  bool running = false;  // the worker is between its start and its last restore
  std::jthread worker;
};

namespace {

using State = OutputOverride::State;

// Set once the missing volume control has been reported.
std::atomic<bool> g_reported_no_control{false};

std::string describe(const platform::OutputVolume& v) {
  std::string channels;
  for (double c : v.channels) {
    channels += fmt::format("{}{}%", channels.empty() ? "" : " ", static_cast<long>(c * 100 + 0.5));
  }
  return fmt::format("volume {}{}", channels, v.muted ? ", muted" : "");
}

void reportReadFailure(const base::Error& e, bool& reported) {
  if (e.Is(platform::kNoVolumeControl)) {
    if (!g_reported_no_control.exchange(true)) {
      base::log::Warn("alarm plays at the user's volume: cannot override mute", {{"error", e}});
    }
    return;
  }
  if (!reported) {
    base::log::Warn("alarm cannot read the output volume yet; retrying", {{"error", e}});
    reported = true;
  }
}

// One stretch of holds: read the user's state, hold the alarm volume while anyone holds,
// then give the state back. Repeats when a hold begins during the restore, so that
// stretch too starts from the user's own state.
void run(State& s) {
  base::SetThreadName("kv-volume");
  std::unique_lock lock(s.mu);
  while (s.holders > 0) {
    platform::Host& host = *s.host;
    std::optional<platform::OutputVolume> saved;
    bool read_reported = false, set_reported = false;
    while (s.holders > 0) {
      const int percent = s.percent;
      const std::optional<platform::ConsoleUserInfo> owner = s.owner;
      lock.unlock();
      if (!saved) {
        if (auto r = host.GetOutputVolume(owner)) {
          saved = *r;
          base::log::Info("alarm overrides the output volume",
                          {{"previous", describe(*saved)}, {"volume_percent", percent}});
        } else {
          reportReadFailure(r.error(), read_reported);
        }
      }
      if (saved) {
        // To the user whose state was saved, even if the console changes hands.
        auto st = host.SetOutputVolume({{percent / 100.0}, false, saved->owner});
        if (!st && !set_reported) {
          base::log::Warn("alarm cannot set the output volume", {{"error", st.error()}});
          set_reported = true;
        }
      }
      lock.lock();
      s.cv.wait_for(lock, kReassertEvery, [&] { return s.holders == 0; });
    }
    if (saved) {
      lock.unlock();
      if (auto st = host.SetOutputVolume(*saved); st) {
        base::log::Info("alarm gave the output volume back", {{"volume", describe(*saved)}});
      } else {
        base::log::Warn("alarm could not give the output volume back; set it by hand",
                        {{"volume", describe(*saved)}, {"error", st.error()}});
      }
      lock.lock();
    }
  }
  s.running = false;
  s.cv.notify_all();
}

// The state of each host ever held, never freed: a worker may run until the process
// ends.
State& stateFor(platform::Host& host) {
  // Never destroyed either, so the states stay reachable to the very end.
  static auto* mu = new std::mutex;
  static auto* states = new std::map<platform::Host*, State*>;
  std::lock_guard lock(*mu);
  State*& s = (*states)[&host];
  if (s == nullptr) s = new State;
  return *s;
}

}  // namespace

OutputOverride::Hold OutputOverride::Begin(platform::Host& host, int percent,
                                           std::optional<platform::ConsoleUserInfo> owner) {
  State& s = stateFor(host);
  std::lock_guard lock(s.mu);
  ++s.holders;
  s.percent = percent;
  s.owner = std::move(owner);
  if (!s.running) {
    // A finished worker has left the lock for good and is only returning.
    if (s.worker.joinable()) s.worker.join();
    s.host = &host;
    auto t = base::StartThread("volume", [&s] { run(s); });
    if (!t) {
      base::log::Warn("alarm plays at the user's volume: no thread for the override",
                      {{"error", t.error()}});
      --s.holders;
      return Hold(nullptr);
    }
    s.running = true;
    s.worker = std::move(*t);
  }
  return Hold(&s);
}

OutputOverride::Hold::~Hold() {
  if (state_ == nullptr) return;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  --s.holders;
  s.cv.notify_all();
  // The last hold returns once the user's state is back, or once another hold has
  // begun and taken over the waiting.
  if (s.holders == 0) s.cv.wait(lock, [&] { return !s.running || s.holders > 0; });
}

}  // namespace actions
