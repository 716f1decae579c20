#include "platform/darwin/lid_watch.h"

#include "base/log.h"
#include "platform/darwin/cf_util.h"
#include "platform/darwin/hardware.h"
#include "platform/darwin/system_power.h"

namespace platform::darwin {
namespace {

// A pass of the run loop is bounded so that a stop made between two passes (which
// CFRunLoopStop cannot reach) is noticed soon.
constexpr CFTimeInterval kPassSeconds = 0.5;

struct Watch {
  const Frameworks& fw;
  io_service_t rootDomain;
  const std::function<void(Host::LidNotice)>& onNotice;
};

void onClamshell(void* refcon, io_service_t, uint32_t type, void* argument) {
  if (type != kIOPMMessageClamshellStateChange) return;
  auto* w = static_cast<Watch*>(refcon);
  const auto bits = reinterpret_cast<uintptr_t>(argument);
  w->onNotice({.closed = (bits & kClamshellStateBit) != 0 ? 1 : 0, .slept_on_close = false});
}

void onPoweredOn(const Watch& w) {
  const Frameworks& fw = w.fw;
  // The reason stays until the next sleep, so it is read only right after a wake.
  CFRef key = cfStr(fw, "Last Sleep Reason");
  CFRef reason(fw, key ? fw.io.IORegistryEntryCreateCFProperty(w.rootDomain, key.get<CFStringRef>(),
                                                               nullptr, 0)
                       : nullptr);
  w.onNotice({.closed = clamshellOf(fw, w.rootDomain),
              .slept_on_close = stringEquals(fw, reason.get(), "Clamshell Sleep")});
}

}  // namespace

bool watchLid(const Frameworks& fw, std::stop_token st,
              const std::function<void(Host::LidNotice)>& onNotice) {
  if (auto m = missingFor(
          fw, {"IOServiceMatching", "IOServiceGetMatchingService", "IOObjectRelease",
               "IORegistryEntryCreateCFProperty", "IONotificationPortCreate",
               "IONotificationPortDestroy", "IONotificationPortGetRunLoopSource",
               "IOServiceAddInterestNotification", "CFRunLoopGetCurrent", "CFRunLoopAddSource",
               "CFRunLoopRunInMode", "CFRunLoopStop", "kCFRunLoopDefaultMode"})) {
    base::log::Debug("lid notifications unavailable", {{"missing", *m}});
    return false;
  }
  CFMutableDictionaryRef matching = fw.io.IOServiceMatching("IOPMrootDomain");
  if (matching == nullptr) return false;
  IOObject rootDomain(fw, fw.io.IOServiceGetMatchingService(kIOMainPortDefault, matching));
  if (rootDomain.get() == 0) return false;

  Watch w{fw, rootDomain.get(), onNotice};
  IONotificationPortRef port = fw.io.IONotificationPortCreate(kIOMainPortDefault);
  if (port == nullptr) return false;
  io_object_t clamshell = 0;
  if (fw.io.IOServiceAddInterestNotification(port, rootDomain.get(), "IOGeneralInterest",
                                             &onClamshell, &w, &clamshell) != KERN_SUCCESS) {
    fw.io.IONotificationPortDestroy(port);
    return false;
  }
  CFRunLoopRef loop = fw.cf.CFRunLoopGetCurrent();
  CFStringRef mode = fw.cf.kCFRunLoopDefaultMode;
  fw.cf.CFRunLoopAddSource(loop, fw.io.IONotificationPortGetRunLoopSource(port), mode);

  auto power = SystemPowerWatch::Start(fw, loop, mode, [&w] { onPoweredOn(w); });
  if (!power) base::log::Warn("no wake notifications: a lid close that sleeps at once goes unseen");

  {
    std::stop_callback wake(st, [&] { fw.cf.CFRunLoopStop(loop); });
    while (!st.stop_requested()) fw.cf.CFRunLoopRunInMode(mode, kPassSeconds, false);
  }

  power.reset();
  fw.io.IOObjectRelease(clamshell);
  fw.io.IONotificationPortDestroy(port);
  return true;
}

}  // namespace platform::darwin
