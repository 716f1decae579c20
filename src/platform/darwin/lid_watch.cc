#include "platform/darwin/lid_watch.h"

#include "base/log.h"
#include "platform/darwin/cf_util.h"
#include "platform/darwin/host.h"
#include "platform/darwin/system_power.h"

namespace platform::darwin {
namespace {

// A pass of the run loop is bounded so that a stop made between two passes (which
// CFRunLoopStop cannot reach) is noticed soon.
constexpr CFTimeInterval kPassSeconds = 0.5;

constexpr const char* kClamshellSleep = "Clamshell Sleep";

// What the kernel sends for a close that sleeps, and the wake that follows (xnu
// IOPMrootDomain.cpp): the clamshell message, then kIOMessageSystemWillSleep, which must
// be allowed before the sleep goes on. On wake the lid is polled while the wake is under
// way, and an opened lid's clamshell message goes out then (~8483-8500), before
// kIOMessageSystemHasPoweredOn at the wake's end (~3751). So an ordinary close, sleep and
// open is told as "closed", "open", then the wake, whose "Last Sleep Reason" still reads
// "Clamshell Sleep": a close already told. The reason is also rewritten when a background
// (dark) wake sleeps again (~6396-6404), so the reason read on the full wake may be that
// of a later sleep than the one this process was told of.
struct Watch {
  const Frameworks& fw;
  io_service_t rootDomain;
  const std::function<void(Host::LidNotice)>& onNotice;
  // The lid as last passed on: 1 closed, 0 open, -1 not known.
  int seen = -1;
  // From the first kIOMessageSystemWillSleep to the wake that ends that sleep.
  bool asleep = false;
  // The lid had not been seen closed when the sleep began, nor since.
  bool openAtSleep = false;
  // The reason read as the sleep began, or on the wake, was "Clamshell Sleep".
  bool clamshellSleep = false;

  void pass(Host::LidNotice n) {
    if (n.closed != -1) seen = n.closed;
    onNotice(n);
  }
  bool sleepReasonIsClamshell() const {
    CFRef key = cfStr(fw, "Last Sleep Reason");
    CFRef reason(fw, key ? fw.io.IORegistryEntryCreateCFProperty(rootDomain, key.get<CFStringRef>(),
                                                                 nullptr, 0)
                         : nullptr);
    return stringEquals(fw, reason.get(), kClamshellSleep);
  }
};

void onClamshell(void* refcon, io_service_t, uint32_t type, void* argument) {
  if (type != kIOPMMessageClamshellStateChange) return;
  auto* w = static_cast<Watch*>(refcon);
  const bool closed = (reinterpret_cast<uintptr_t>(argument) & kClamshellStateBit) != 0;
  if (closed) w->openAtSleep = false;  // this close is told now
  w->pass({.closed = closed ? 1 : 0, .slept_on_close = false});
}

// The reason is set as a sleep starts, so it is read here, where it is this sleep's.
void onWillSleep(Watch& w) {
  if (!w.asleep) {
    w.asleep = true;
    w.openAtSleep = w.seen != 1;
    w.clamshellSleep = false;
  }
  w.clamshellSleep = w.clamshellSleep || w.sleepReasonIsClamshell();
}

// A close told by no clamshell message is reported once, by the wake: only when the lid
// was not seen closed before the sleep and the sleep was the lid's.
void onPoweredOn(Watch& w) {
  const bool untoldClose =
      w.asleep && w.openAtSleep && (w.clamshellSleep || w.sleepReasonIsClamshell());
  w.asleep = w.openAtSleep = w.clamshellSleep = false;
  w.pass({.closed = ClamshellOf(w.fw, w.rootDomain), .slept_on_close = untoldClose});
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
  w.seen = ClamshellOf(fw, rootDomain.get());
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

  auto power = SystemPowerWatch::Start(
      fw, loop, mode,
      {.willSleep = [&w] { onWillSleep(w); }, .poweredOn = [&w] { onPoweredOn(w); }});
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
