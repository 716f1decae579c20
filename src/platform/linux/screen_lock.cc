#include "platform/linux/screen_lock.h"

#include <cstdint>
#include <string_view>

#include "platform/linux/sysfs_files.h"

#ifdef KORVALEN_HAVE_SYSTEMD
#include <cstdlib>

#include <systemd/sd-bus.h>
#endif

namespace platform {
namespace {

#ifdef KORVALEN_HAVE_SYSTEMD
// A hung bus must not stall the once-a-second lock poll for sd-bus's default 25 s.
constexpr uint64_t kCallTimeoutUsec = 1'000'000;

int queryLockedHint(const std::string& session) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  int answer = -1;
  char* path = nullptr;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  // Session ids are chosen by logind, but the file they come from is only read, so the
  // id is escaped rather than trusted to be a valid object-path element.
  if (sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked) >= 0) {
      answer = locked ? 1 : 0;
    }
    sd_bus_error_free(&error);
    std::free(path);
  }
  sd_bus_flush_close_unref(bus);
  return answer;
}
#endif

}  // namespace

std::optional<std::string> LinuxActiveSession() { return Seat0Value("ACTIVE"); }

int LinuxIsScreenLocked() {
  std::optional<std::string> session = LinuxActiveSession();
  if (!session) return -1;
#ifdef KORVALEN_HAVE_SYSTEMD
  return queryLockedHint(*session);
#else
  return -1;
#endif
}

}  // namespace platform
