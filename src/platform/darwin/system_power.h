// System sleep and wake messages (IORegisterForSystemPower), delivered on one run loop.
// The kernel takes any number of these registrations per process, each with its own
// port; each one's sleep requests must be answered, or the sleep waits 30 s for it, so
// every registration here allows them at once.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/darwin/frameworks.h"

namespace platform::darwin {

// What a registration passes on, each on its loop's thread from inside a pass; either
// may be empty.
struct PowerHandlers {
  // kIOMessageSystemWillSleep, before the sleep is allowed: the system waits for it.
  std::function<void()> willSleep;
  // kIOMessageSystemHasPoweredOn, the end of a wake.
  std::function<void()> poweredOn;
};

class SystemPowerWatch {
 public:
  // Registers and adds the registration's port to `loop` in `mode`, passing messages on
  // to `handlers`. Null when a function is missing or the registration fails (nothing is
  // left registered then).
  static std::unique_ptr<SystemPowerWatch> Start(const Frameworks& fw, CFRunLoopRef loop,
                                                 CFStringRef mode, PowerHandlers handlers);
  // Deregisters, destroys the port (and with it its source) and closes the connection,
  // in that order.
  ~SystemPowerWatch();
  SystemPowerWatch(const SystemPowerWatch&) = delete;
  SystemPowerWatch& operator=(const SystemPowerWatch&) = delete;

 private:
  SystemPowerWatch(const Frameworks& fw, PowerHandlers handlers)
      : fw_(fw), handlers_(std::move(handlers)) {}
  static void onMessage(void* refcon, io_service_t, uint32_t type, void* argument);

  const Frameworks& fw_;
  PowerHandlers handlers_;
  io_connect_t connection_ = 0;
  IONotificationPortRef port_ = nullptr;
  io_object_t notifier_ = 0;
};

}  // namespace platform::darwin
