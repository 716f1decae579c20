/*
 * Turns signals into ordinary function calls on a dispatcher thread. The handler writes the signal
 * number as one byte to a pipe; the dispatcher reads it, collects the matching listeners under the
 * registry's lock and runs their functions after letting it go. Listeners share one registry,
 * which installs the handler when one is added and restores the default action once no listener
 * wants the signal. The pipe must exist before a handler is installed.
 */
#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "base/log.h"
#include "base/task_group.h"

namespace base {

struct SignalListener::Entry {
  std::vector<int> signals;
  std::function<void(int)> fn;
  // Since fn runs under this lock, it must not stop its own listener: Stop takes the same lock.
  std::mutex run_mu;  // held while fn runs
  bool alive = true;  // guarded by run_mu
};

namespace {

int g_write_fd = -1;

extern "C" void OnSignal(int sig) {
  // The handler can interrupt code that is about to read errno, and write may change it.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_write_fd, &b, 1);
  errno = saved;
}

// Process-wide: the self-pipe, its dispatcher thread and the listeners per signal.
// Created on first use and never destroyed.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry;
    return *r;
  }

  void Add(const std::shared_ptr<SignalListener::Entry>& e) {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    // Without the dispatcher a caught signal would be written to nobody: the signals
    // keep their default action instead, so SIGTERM still ends the process.
    if (auto st = EnsureStarted(); !st) {
      log::Error("signals keep their default action", {{"error", st.error()}});
      return;
    }
    for (int sig : e->signals) {
      struct sigaction sa{};
      sa.sa_handler = OnSignal;
      // Restartable system calls interrupted by the handler resume instead of failing with EINTR.
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  }

  void Remove(const std::shared_ptr<SignalListener::Entry>& e) {
    std::lock_guard lock(mu_);
    std::erase(entries_, e);
    for (int sig : e->signals) {
      // With two listeners on SIGINT, removing the first keeps the handler; removing the second
      // restores the default.
      bool still = std::any_of(entries_.begin(), entries_.end(), [&](const auto& other) {
        return std::find(other->signals.begin(), other->signals.end(), sig) != other->signals.end();
      });
      if (!still) ::signal(sig, SIG_DFL);
    }
  }

 private:
  Status EnsureStarted() {
    if (read_fd_ >= 0) return {};
    auto pipe = MakePipe();
    if (!pipe) return Wrapped("signal pipe", pipe.error());
    // A full pipe must never block the handler: drop the signal instead.
    if (auto st = SetFdFlags(pipe->second.get(), /*nonblocking=*/true); !st) return st;
    auto thread = StartThread("signal", [this, fd = pipe->first.get()] { Loop(fd); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    // Set only once the thread runs, as it marks the registry as started. After a failure the pipe
    // closes itself and the next Add tries again.
    read_fd_ = pipe->first.Release();
    g_write_fd = pipe->second.Release();
    return {};
  }

  void Loop(int fd) {
    SetThreadName("kv-signals");
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Shared ownership keeps an entry valid if Remove erases it between the lookup and the call.
      std::vector<std::shared_ptr<SignalListener::Entry>> targets;
      {
        std::lock_guard lock(mu_);
        for (const auto& e : entries_) {
          if (std::find(e->signals.begin(), e->signals.end(), b) != e->signals.end()) {
            targets.push_back(e);
          }
        }
      }
      for (const auto& e : targets) {
        std::lock_guard run(e->run_mu);
        // A listener stopped after the lookup is skipped here.
        if (e->alive) e->fn(b);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<SignalListener::Entry>> entries_;
  int read_fd_ = -1;
};

}  // namespace

SignalListener::SignalListener(std::initializer_list<int> signals, std::function<void(int)> fn)
    : entry_(std::make_shared<Entry>()) {
  entry_->signals = signals;
  entry_->fn = std::move(fn);
  Registry::Get().Add(entry_);
}

SignalListener::~SignalListener() { Stop(); }

void SignalListener::Stop() {
  {
    // Waits for a running fn to finish, so fn is neither running nor called again afterwards. The
    // lock is released before Remove takes the registry's lock, so the two are never held
    // together.
    std::lock_guard run(entry_->run_mu);
    if (!entry_->alive) return;
    entry_->alive = false;
  }
  Registry::Get().Remove(entry_);
}

StopSignal::StopSignal()
    : listener_({SIGINT, SIGTERM}, [src = source_](int) mutable { src.request_stop(); }) {}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace base
