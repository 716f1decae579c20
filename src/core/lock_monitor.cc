#include "core/lock_monitor.h"

#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task_group.h"

namespace core {
namespace {

void call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

void pollScreenLock(std::stop_token st, const LockQuery& query, base::Clock& clock,
                    base::Duration interval, const std::function<void()>& onLock,
                    const std::function<void()>& onUnlock) {
  // The polls wait for their deadline in a Select of their own rather than on a ticker,
  // whose every tick would wake the timer thread as well as this one. The first is due
  // one interval after the start, the first answer's time included.
  base::TimePoint next =
      clock.Now() + std::chrono::duration_cast<base::TimePoint::duration>(interval);

  bool locked;
  switch (query()) {
    case -1:
      base::log::Info(
          "no GUI session (daemon mode), defaulting to armed, lock state delegated to client");
      call(onLock);
      locked = true;
      break;
    case 1:
      base::log::Info("screen is locked, arming detector");
      call(onLock);
      locked = true;
      break;
    default:
      base::log::Info("screen is unlocked, waiting for lock to arm");
      locked = false;
      break;
  }

  while (base::SelectUntil(st, clock, next) == base::Selected::kDeadline) {
    next = base::NextDeadline(next, interval, clock.Now());
    int answer = query();
    if (answer == 1 && !locked) {
      base::log::Info("screen locked, armed");
      call(onLock);
      locked = true;
    } else if (answer == 0 && locked) {
      base::log::Info("screen unlocked, disarmed");
      call(onUnlock);
      locked = false;
    }
  }
}

SystemLockMonitor::SystemLockMonitor(platform::Host& host, base::Clock& clock,
                                     base::Duration interval)
    : SystemLockMonitor(LockQuery([&host] { return host.IsScreenLocked(); }), clock, interval) {}

SystemLockMonitor::SystemLockMonitor(LockQuery query, base::Clock& clock, base::Duration interval)
    : query_(std::move(query)), clock_(clock), interval_(interval) {}

SystemLockMonitor::~SystemLockMonitor() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Destroying a jthread requests its stop and joins it.
}

base::Status SystemLockMonitor::Start(std::stop_token st, std::function<void()> onLock,
                                      std::function<void()> onUnlock) {
  std::lock_guard lock(mu_);
  auto task =
      base::StartThread("lock monitor", [this, st = std::move(st), onLock = std::move(onLock),
                                         onUnlock = std::move(onUnlock)](std::stop_token own) {
        base::SetThreadName("kv-lock");
        // Ends on the run's stop signal or when the monitor goes away, whichever is first.
        std::stop_source either;
        std::stop_callback onRun(st, [&] { either.request_stop(); });
        std::stop_callback onOwn(own, [&] { either.request_stop(); });
        pollScreenLock(either.get_token(), query_, clock_, interval_, onLock, onUnlock);
      });
  if (!task) return std::unexpected(task.error());
  tasks_.push_back(std::move(*task));
  return {};
}

}  // namespace core
