#include "platform/linux/sleep_inhibitor.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include "base/fd.h"

#ifdef KORVALEN_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace platform {
namespace {

// The lock is the descriptor: logind releases it once every copy is closed.
class InhibitorLock : public AwakeHold {
 public:
  explicit InhibitorLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

#ifdef KORVALEN_HAVE_SYSTEMD
// A bus that does not answer must not hold up the daemon's keep-awake task for sd-bus's
// default of 25 s.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

std::string busErrorText(const sd_bus_error& e, int r) {
  if (e.name != nullptr) {
    return std::string(e.name) + ": " + (e.message != nullptr ? e.message : "");
  }
  return std::strerror(r < 0 ? -r : r);
}
#endif

}  // namespace

base::Result<std::unique_ptr<AwakeHold>> LinuxInhibitLidSwitch() {
#ifdef KORVALEN_HAVE_SYSTEMD
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    return base::Fail(std::string("no system bus: ") + std::strerror(-r));
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  base::Result<std::unique_ptr<AwakeHold>> result = base::Fail("logind Inhibit: no reply");
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                             "handle-lid-switch", "korvalen", "guarding against theft", "block");
  if (r < 0) {
    result = base::Fail("logind Inhibit: " + busErrorText(error, r));
  } else {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The message owns the descriptor it carries; the lock needs a copy of its own.
    int own = r < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      result = base::Fail("logind Inhibit: " +
                          std::string(r < 0 ? std::strerror(-r) : std::strerror(errno)));
    } else {
      result = std::make_unique<InhibitorLock>(base::UniqueFd(own));
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return result;
#else
  return base::Fail("logind Inhibit: built without libsystemd");
#endif
}

}  // namespace platform
