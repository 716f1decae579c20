// Threads: starting them when the system may refuse, naming them, and counting tasks in
// flight so an owner can wait for all of them, like the alarm actions the daemon starts
// per event and drains at shutdown.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/error.h"

namespace base {

// Names the calling thread, so that `top -H` and /proc/PID/task/*/comm tell which part
// of the daemon a thread belongs to and what it costs. At most 15 characters are kept
// (the kernel's limit); a longer name is cut. Best effort: a host that refuses the name
// leaves the thread as it was.
void SetThreadName(std::string_view name);

// Decides, for tests, whether starting a thread of `kind` fails as if the system had no
// thread to give. Empty (the default): every start goes to the system.
using ThreadStartFault = std::function<bool(std::string_view kind)>;

// Installs `fault` for the whole process until the returned guard is destroyed. Tests
// only; `kind` is the name each caller passes to StartThread.
class ScopedThreadStartFault {
 public:
  explicit ScopedThreadStartFault(ThreadStartFault fault);
  ~ScopedThreadStartFault();
  ScopedThreadStartFault(const ScopedThreadStartFault&) = delete;
  ScopedThreadStartFault& operator=(const ScopedThreadStartFault&) = delete;
};

// Whether the installed fault fails a start of `kind`.
bool ThreadStartFails(std::string_view kind);

// A new thread running fn, or "starting <kind> thread: ..." when the system (or a test's
// fault) refuses one; fn is then never run.
template <class F>
Result<std::jthread> StartThread(std::string_view kind, F&& fn) {
  if (ThreadStartFails(kind)) {
    return std::unexpected(Error(
        fmt::format("starting {} thread: {}", kind,
                    std::make_error_code(std::errc::resource_unavailable_try_again).message())));
  }
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("starting {} thread: {}", kind, e.code().message())));
  }
}

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a new thread, counted until it returns. When no thread can be started
  // nothing stays counted and fn is not run: the error says so ("starting task thread:
  // ...").
  Status Go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto t = StartThread("task", [this, fn = std::move(fn)] {
      fn();
      done();
    });
    if (!t) {
      done();
      return std::unexpected(t.error());
    }
    t->detach();
    return {};
  }

  // Blocks until every task started so far has returned.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace base
