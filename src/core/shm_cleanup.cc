#include "core/shm_cleanup.h"

#include <sys/mman.h>

#include <array>

#include "base/log.h"

namespace core {
namespace {

constexpr std::array<const char*, 1> staleSegmentNames = {"vib_detect_shm"};

// The system library accepts the bare name as well: glibc maps it to
// /dev/shm/vib_detect_shm just as it does "/vib_detect_shm".
int shmUnlinkName(const char* name) { return ::shm_unlink(name); }

}  // namespace

void CleanupSHM() {
  for (const char* name : staleSegmentNames) {
    if (shmUnlinkName(name) == 0) base::log::Info("cleaned up stale shm segment", {{"name", name}});
  }
}

}  // namespace core
