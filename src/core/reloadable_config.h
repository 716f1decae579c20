// The daemon's live configuration: a record that every reader copies through Get and
// that Reload replaces with a freshly loaded one, telling the rest of the daemon through
// an on-load callback. ListenSIGHUP makes a SIGHUP reload it.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/queue.h"
#include "base/signals.h"

namespace core {

// Thread-safe. Get may run on any number of tasks while reloads run; each store and
// each copy of the record is atomic.
template <class T>
class ReloadableConfig {
 public:
  using Loader = std::function<base::Result<T>()>;
  using OnLoad = std::function<void(const T&)>;  // may be empty

  // Calls neither the loader nor the callback: `initial` is live until the first reload.
  ReloadableConfig(T initial, Loader loader, OnLoad on_load)
      : cfg_(std::move(initial)), loader_(std::move(loader)), on_load_(std::move(on_load)) {}
  ReloadableConfig(const ReloadableConfig&) = delete;
  ReloadableConfig& operator=(const ReloadableConfig&) = delete;

  // A copy of the live record.
  T Get() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }

  // Loads a fresh record and makes it live, then calls the on-load callback with it on
  // the calling task. On a loader error the live record stays as it was (Get still
  // returns it), the callback is not called and the loader's error is returned.
  //
  // The loader and the callback run with no lock held, so a callback may call Get; two
  // overlapping reloads may run their callbacks at the same time and in either order.
  base::Result<T> Reload() { return Reload(loader_); }
  // The same with `loader` in place of the one given at construction, this once.
  base::Result<T> Reload(const Loader& loader) {
    base::Result<T> loaded = loader();
    if (!loaded) return loaded;
    {
      std::unique_lock lock(mu_);
      cfg_ = *loaded;
    }
    if (on_load_) on_load_(*loaded);
    return loaded;
  }

 private:
  mutable std::shared_mutex mu_;
  T cfg_;  // guarded by mu_
  const Loader loader_;
  const OnLoad on_load_;
};

template <class T>
std::shared_ptr<ReloadableConfig<T>> NewReloadableConfig(
    T initial, typename ReloadableConfig<T>::Loader loader,
    typename ReloadableConfig<T>::OnLoad on_load) {
  return std::make_shared<ReloadableConfig<T>>(std::move(initial), std::move(loader),
                                               std::move(on_load));
}

// Runs a reload for every SIGHUP, logging "SIGHUP received, reloading config", then
// "config reloaded successfully" or "config reload failed" with the error. While it
// exists, SIGHUP no longer ends the process. A reload runs on a task started for it,
// which ends with the reload, so that a slow one never holds up the other signals (and
// without a task to be had, on the signal dispatcher itself, with a warning). SIGHUPs
// that arrive during a reload make one more reload after it, however many they are.
//
// Destroying it stops listening (SIGHUP gets its default action back) and waits for a
// running reload to finish. The daemon keeps it until it stops listening for signals.
class SighupListener {
 public:
  // Never fails; the result has room for an error to keep callers ready for one.
  static base::Result<std::unique_ptr<SighupListener>> Start(std::function<base::Status()> reload);
  SighupListener(const SighupListener&) = delete;
  SighupListener& operator=(const SighupListener&) = delete;

 private:
  explicit SighupListener(std::function<base::Status()> reload);
  void onSignal();
  // Reloads until no SIGHUP waits.
  void run();

  const std::function<base::Status()> reload_;
  std::mutex mu_;
  bool running_ = false;           // a reload runs or is about to
  bool pending_ = false;           // a SIGHUP came during it
  std::jthread task_;              // the last reload's task, joined after the listener is gone
  base::SignalListener listener_;  // declared last: stops calling onSignal first
};

// Installs the SIGHUP listener for `holder` and returns at once; errors as
// SighupListener::Start.
template <class T>
[[nodiscard]] base::Result<std::unique_ptr<SighupListener>> ListenSIGHUP(
    std::shared_ptr<ReloadableConfig<T>> holder) {
  return SighupListener::Start([holder = std::move(holder)]() -> base::Status {
    auto r = holder->Reload();
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace core
