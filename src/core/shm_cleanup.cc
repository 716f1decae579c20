/*
 * Unlinks each listed segment name when the process is root; a name that cannot be unlinked is
 * passed over without a log line or an error.
 */
#include "core/shm_cleanup.h"

#include <array>
#include <string_view>

#include "accel/shm/ring_buffer.h"
#include "accel/shm/shm_syscall.h"
#include "base/log.h"
#include "platform/host.h"

namespace core {
namespace {

constexpr std::array<std::string_view, 1> staleSegmentNames = {shm::SegmentName};

}  // namespace

void CleanupSHM(platform::Host& host) {
  if (!host.IsRoot()) return;
  for (std::string_view name : staleSegmentNames) {
    if (shm::shmUnlink(name)) base::log::Info("cleaned up stale shm segment", {{"name", name}});
  }
}

}  // namespace core
