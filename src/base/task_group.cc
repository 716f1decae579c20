/*
 * Names threads and keeps the process-wide fault, guarded by fault_mu, that ThreadStartFails
 * consults before a thread is started.
 */
#include "base/task_group.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <shared_mutex>

namespace base {
namespace {

std::shared_mutex fault_mu;
ThreadStartFault& Fault() {
  static ThreadStartFault fault;
  return fault;
}

}  // namespace

ScopedThreadStartFault::ScopedThreadStartFault(ThreadStartFault fault) {
  std::unique_lock lock(fault_mu);
  Fault() = std::move(fault);
}

ScopedThreadStartFault::~ScopedThreadStartFault() {
  std::unique_lock lock(fault_mu);
  // Clears the fault rather than restoring an earlier one, so guards don't nest.
  Fault() = nullptr;
}

bool ThreadStartFails(std::string_view kind) {
  // Held during the call so the function can't be replaced while it runs; the fault itself must
  // not create or destroy a guard.
  std::shared_lock lock(fault_mu);
  return Fault() && Fault()(kind);
}

void SetThreadName(std::string_view name) {
  std::array<char, 16> buf{};
  const size_t n = std::min(name.size(), buf.size() - 1);
  std::memcpy(buf.data(), name.data(), n);
#ifdef __APPLE__
  (void)::pthread_setname_np(buf.data());
#else
  (void)::pthread_setname_np(::pthread_self(), buf.data());
#endif
}

}  // namespace base
