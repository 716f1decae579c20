#include "base/task_group.h"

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
  Fault() = nullptr;
}

bool ThreadStartFails(std::string_view kind) {
  std::shared_lock lock(fault_mu);
  return Fault() && Fault()(kind);
}

}  // namespace base
