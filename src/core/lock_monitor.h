// The screen-lock monitor tells the arming detector when the screen locks and unlocks,
// so that a guard set to arm only while the screen is locked arms itself when the user
// walks away.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/host.h"

namespace core {

class LockMonitor {
 public:
  virtual ~LockMonitor() = default;
  // Starts watching in the background and returns at once. onLock and onUnlock (either
  // may be empty) run on the watching task, which ends when `st` is stop-requested.
  virtual base::Status Start(std::stop_token st, std::function<void()> onLock,
                             std::function<void()> onUnlock) = 0;
};

// The lock state as the monitor polls it: 1 locked, 0 unlocked, -1 cannot tell.
using LockQuery = std::function<int()>;

// Polls the lock state every second: host.IsScreenLocked(), or the query it is given (a
// root daemon's is the guard owner's, GuardOwner::LockState). Start fails only when the system
// refuses a thread ("starting lock monitor thread: ...").
//
// An answer of -1 at start counts as locked, so that a daemon started before anyone logs
// in is armed at once; later -1 answers change nothing. After the first answer the
// callbacks fire only on a change between locked (1) and unlocked (0).
class SystemLockMonitor : public LockMonitor {
 public:
  // `host` and `clock` must outlive the monitor.
  explicit SystemLockMonitor(platform::Host& host, base::Clock& clock = base::Clock::Real(),
                             base::Duration interval = std::chrono::seconds(1));
  // `query` must be safe to call from the monitor's task; `clock` must outlive it.
  explicit SystemLockMonitor(LockQuery query, base::Clock& clock = base::Clock::Real(),
                             base::Duration interval = std::chrono::seconds(1));
  // Stops the polling tasks it started and waits for them, so no callback runs after it.
  ~SystemLockMonitor() override;
  SystemLockMonitor(const SystemLockMonitor&) = delete;
  SystemLockMonitor& operator=(const SystemLockMonitor&) = delete;

  base::Status Start(std::stop_token st, std::function<void()> onLock,
                     std::function<void()> onUnlock) override;

 private:
  const LockQuery query_;
  base::Clock& clock_;
  const base::Duration interval_;
  std::mutex mu_;
  std::vector<std::jthread> tasks_;
};

// The polling task itself, run on the calling thread until `st` is stop-requested: the
// first answer and every change are logged and reported through the callbacks.
void pollScreenLock(std::stop_token st, const LockQuery& query, base::Clock& clock,
                    base::Duration interval, const std::function<void()>& onLock,
                    const std::function<void()>& onUnlock);

}  // namespace core
