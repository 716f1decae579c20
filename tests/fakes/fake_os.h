// A scriptable stand-in for the parts of macOS the darwin backend reaches through
// IOKit, CoreFoundation, SystemConfiguration and CoreGraphics. The state lives in one
// shared library (fake_os); the fake framework libraries export the real function names
// and forward here, so the backend under test dlopens them like the real frameworks.
//
// Tests script the machine (registry services and their properties, HID devices and the
// reports they deliver, the window-server session, power sources, the console user) and
// read back what the backend did: property writes, device state, run-loop passes, and
// reference accounting. Every object the backend obtains under the create or copy rule
// counts as outstanding until it is released; releasing an object the backend does not
// own, releasing twice, or using a released object is counted too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fakeos {

using io_t = uint32_t;
// A property value: a number (a 64-bit CFNumber), a string or a boolean.
using Value = std::variant<int64_t, std::string, bool>;
using Dict = std::map<std::string, Value>;

// Forgets everything scripted and observed; devices of the previous test are gone.
void Reset();

// ---- I/O registry
io_t AddService(const std::string& className, Dict props = {});
// A USB device as current macOS publishes it: an "IOUSBHostDevice" service. (The older
// family's "IOUSBDevice" class appears on no Apple-silicon Mac; a test that wants it
// adds it with AddService.)
io_t AddUSBDevice(Dict props);
// Sets (or replaces) one property of a service. IORegistryEntrySetCFProperty sets one
// too, so a property the backend wrote reads back as written.
void SetServiceProperty(io_t service, const std::string& key, Value value);
// The service's registry entry ID. Each service gets a larger one than the services added
// before it, as the kernel numbers entries in the order they register; a test sets
// another to make the order of IDs differ from the order matching lists services in.
void SetRegistryEntryID(io_t service, uint64_t id);
// Terminates a service, as the kernel does when its device goes away: matching no longer
// finds it, property writes fail, its HID device can be neither created nor opened, its
// queued reports are dropped, and a device of it that is scheduled on a run loop has its
// removal callback called on that loop's next pass. References the backend holds stay
// valid until it releases them.
void RemoveService(io_t service);
// What IOServiceGetMatchingServices answers from now on for `className` (empty: every
// class); 0 is success.
void SetMatchingResult(int32_t kr, const std::string& className = "");
// Whether IORegistryGetRootEntry gives a root (default true).
void SetRootEntry(bool present);

struct PropertyWrite {
  io_t service = 0;
  std::string key;
  int64_t value = 0;
  long numberType = 0;  // the CFNumber type it was created with
  bool operator==(const PropertyWrite&) const = default;
};
std::vector<PropertyWrite> PropertyWrites();

struct Search {
  std::string plane;
  uint32_t options = 0;
  const void* allocator = nullptr;
};
std::vector<Search> Searches();

// What IORegistryEntrySetCFProperty answers for `service` from now on (default 0); a
// refused write changes nothing and is not recorded.
void SetPropertyWriteResult(io_t service, int32_t kr);

// ---- HID devices (one per service)
void SetHIDCreateFails(io_t service);
void SetHIDOpenResult(io_t service, int32_t result);
struct HIDState {
  int created = 0;
  bool opened = false;
  bool closed = false;
  bool scheduled = false;
  bool released = false;
  long bufferLength = 0;
  const void* allocator = nullptr;
  const void* mode = nullptr;
};
HIDState HIDDevice(io_t service);
// Queues one input report stamped `ticks` (the unit SetTimebase describes); it reaches
// the registered callback on the next pass of the run loop the device is scheduled on.
void QueueReport(io_t service, std::vector<uint8_t> bytes, uint64_t ticks = 0);
// Queues `count` reports of `bytes` at `hz`, stamped from `startTicks` on; returns the
// stamp the next report would carry.
uint64_t QueueReportsAt(io_t service, const std::vector<uint8_t>& bytes, double hz, int count,
                        uint64_t startTicks);
// What mach_timebase_info answers: nanoseconds = ticks * numer / denom. The default is
// an Apple-silicon Mac's 24 MHz clock, 125/3.
void SetTimebase(uint32_t numer, uint32_t denom);
// Reports queued or inside a callback that has not yet returned.
size_t PendingReports();

// The run loop behaves as CoreFoundation's: CFRunLoopStop ends the pass in progress,
// and a stop made while the loop is not running is dropped, not kept for the next pass.
struct RunLoopStats {
  int runs = 0;
  int finished = 0;      // passes that returned at once with nothing scheduled
  int droppedStops = 0;  // CFRunLoopStop calls that found the loop not running
  double seconds = 0;
  bool returnAfterSourceHandled = true;
  const void* mode = nullptr;
};
RunLoopStats RunLoops();
// Called on the caller's thread as each pass (CFRunLoopRunInMode) begins, numbered from
// 1, before the loop counts as running: what it does lands between two passes.
void SetPassHook(std::function<void(int pass)> hook);

// The values stored at the data symbols kCFAllocatorDefault and kCFRunLoopDefaultMode.
const void* DefaultAllocator();
const void* DefaultMode();

// ---- window server, power sources, console user
// The dictionary CGSessionCopyCurrentDictionary copies; nullopt: no session.
void SetSession(std::optional<Dict> session);
// The registry root's "IOConsoleUsers": one dictionary per login session, with the
// keys the window server publishes ("kCGSSessionUserIDKey", "kCGSSessionOnConsoleKey",
// "CGSSessionScreenIsLocked" only while that session's screen is locked, ...); nullopt:
// the root has no such property. IORegistryEntryCreateCFProperty on the root entry
// copies it as an array.
void SetConsoleUsers(std::optional<std::vector<Dict>> sessions);
// Sources in list order; a nullopt description makes IOPSGetPowerSourceDescription
// answer null for that source.
void SetPowerSources(bool infoAvailable, bool listAvailable,
                     std::vector<std::optional<Dict>> sources);
void SetConsoleUser(std::optional<std::string> name, uint32_t uid = 0, uint32_t gid = 0);

// ---- notifications of IOPMrootDomain (add it with AddService("IOPMrootDomain", ...))
// Sends kIOPMMessageClamshellStateChange to the root domain's general-interest clients,
// with `bits` as the argument (bit 0: closed, bit 1: a close will sleep), and sets the
// root domain's "AppleClamshellState" to match, as the kernel does.
void SendClamshellMessage(uintptr_t bits);
// Sends a system power message (kIOMessageCanSystemSleep, ...) with notification id
// `id` to the clients of IORegisterForSystemPower. Each message reaches its callback on
// the next pass of the run loop its port's source was added to.
void SendPowerMessage(uint32_t type, intptr_t id);
// The kernel's own sequences, each message in the order xnu sends them
// (IOPMrootDomain.cpp). `id` is the notification id of the sleep's message.
// - CloseLid: the clamshell message (closed; bit 1 when `sleeps`), and when it sleeps,
//   SystemSleep("Clamshell Sleep"), the sleep starting after the message went out.
// - SystemSleep: the root domain's "Last Sleep Reason" becomes `reason` as the sleep
//   starts, then kIOMessageSystemWillSleep goes out, and the call returns once every
//   system-power client has allowed the sleep (or after 30 s), as the sleep goes on.
// - SystemWake: the lid is polled while the wake is under way, and one that differs
//   from "AppleClamshellState" sends its clamshell message; kIOMessageSystemHasPoweredOn
//   goes out at the wake's end.
// - DarkWakeAndSleep: a background wake polls the lid the same way, then sleeps again
//   with `reason` written over the last; IORegisterForSystemPower's clients hear
//   nothing of it.
void CloseLid(bool sleeps, intptr_t id);
void SystemSleep(const std::string& reason, intptr_t id);
void SystemWake(bool lidClosed);
void DarkWakeAndSleep(bool lidClosed, const std::string& reason);
// What IOServiceAddInterestNotification answers from now on (default 0).
void SetInterestResult(int32_t kr);
// Every IOAllowPowerChange, by notification id, in order.
std::vector<intptr_t> PowerChangesAllowed();
// Live interest registrations (general interest and system power).
int LiveNotifications();

// ---- power-management preferences (IOPMSetSystemPowerSetting, IOPMCopySystemPowerSettings)
// The preferences as they stand, set by the backend or by SetPowerSetting.
Dict PowerSettings();
// A preference set by someone else (the user's pmset).
void SetPowerSetting(const std::string& key, Value value);
// What IOPMSetSystemPowerSetting answers from now on (default 0); a failure changes
// nothing.
void SetPowerSettingResult(int32_t result);
// Every successful IOPMSetSystemPowerSetting call of a boolean, in order.
std::vector<std::pair<std::string, bool>> PowerSettingWrites();

// ---- accounting
struct Counts {
  int64_t cfOutstanding = 0;   // owned CoreFoundation references not yet released
  int64_t cfOverReleases = 0;  // releases of objects not owned, or owned no more
  int64_t cfUseAfterRelease = 0;
  int64_t ioOutstanding = 0;  // I/O Kit objects handed out and not released
  int64_t ioOverReleases = 0;
  int64_t misuse = 0;            // wrong argument types, unknown pointers, bad encodings
  int64_t portsOutstanding = 0;  // notification ports not destroyed
};
Counts Accounting();

}  // namespace fakeos
