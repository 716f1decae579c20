/*
 * Turns the kernel's sleep and wake messages into calls of two handlers. Start registers the watch
 * as the callback's context and puts its port on the caller's run loop; onMessage then runs inside
 * that loop's passes, calls the handler and answers sleep requests. The destructor ends the
 * registration, so the handlers and what they capture must live until then.
 */
#include "platform/darwin/system_power.h"

#include "platform/darwin/cf_util.h"

namespace platform::darwin {

std::unique_ptr<SystemPowerWatch> SystemPowerWatch::Start(const Frameworks& fw, CFRunLoopRef loop,
                                                          CFStringRef mode,
                                                          PowerHandlers handlers) {
  if (mode == nullptr ||
      missingFor(fw, {"IORegisterForSystemPower", "IODeregisterForSystemPower",
                      "IOAllowPowerChange", "IOServiceClose", "IONotificationPortDestroy",
                      "IONotificationPortGetRunLoopSource", "CFRunLoopAddSource"})) {
    return nullptr;
  }
  // The callback's context is the watch itself, so it is made before registering.
  std::unique_ptr<SystemPowerWatch> w(new SystemPowerWatch(fw, std::move(handlers)));
  w->connection_ = fw.io.IORegisterForSystemPower(w.get(), &w->port_, &onMessage, &w->notifier_);
  // With no connection the destructor returns at once; with a connection but no port it still
  // deregisters and closes.
  if (w->connection_ == 0 || w->port_ == nullptr) return nullptr;  // the destructor tidies up
  fw.cf.CFRunLoopAddSource(loop, fw.io.IONotificationPortGetRunLoopSource(w->port_), mode);
  return w;
}

SystemPowerWatch::~SystemPowerWatch() {
  if (connection_ == 0) return;
  fw_.io.IODeregisterForSystemPower(&notifier_);
  if (port_ != nullptr) fw_.io.IONotificationPortDestroy(port_);
  fw_.io.IOServiceClose(connection_);
}

void SystemPowerWatch::onMessage(void* refcon, io_service_t, uint32_t type, void* argument) {
  auto* w = static_cast<SystemPowerWatch*>(refcon);
  switch (type) {
    case kIOMessageCanSystemSleep:
      w->fw_.io.IOAllowPowerChange(w->connection_, reinterpret_cast<intptr_t>(argument));
      break;
    case kIOMessageSystemWillSleep:
      // The handler runs before the sleep is allowed, so it can read state while the system still
      // waits; a slow handler delays the sleep. The argument identifies the request being
      // answered.
      if (w->handlers_.willSleep) w->handlers_.willSleep();
      w->fw_.io.IOAllowPowerChange(w->connection_, reinterpret_cast<intptr_t>(argument));
      break;
    case kIOMessageSystemHasPoweredOn:
      if (w->handlers_.poweredOn) w->handlers_.poweredOn();
      break;
    default:
      break;
  }
}

}  // namespace platform::darwin
