// The macOS frameworks the darwin backend calls, opened by path with dlopen and bound
// by name with dlsym. The paths are parameters so that tests on any host can point the
// backend at stand-in libraries exporting the same names.
//
// IOKit and CoreFoundation are required: without them Open fails. SystemConfiguration
// and CoreGraphics are each used by one query only; when one cannot be opened its
// functions stay unbound and that query answers "cannot tell". A function missing from
// an opened framework stays unbound too; every operation names the functions it needs
// and answers "cannot tell" (or fails, for the accelerometer reader) when one is
// missing. Once opened, a Frameworks is immutable and may be used from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/darwin/cf_types.h"

namespace platform::darwin {

struct FrameworkPaths {
  std::string IOKit = "/System/Library/Frameworks/IOKit.framework/IOKit";
  std::string CoreFoundation = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  std::string SystemConfiguration =
      "/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration";
  std::string CoreGraphics = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
};

struct CoreFoundationFns {
  void (*CFRelease)(CFTypeRef) = nullptr;
  CFTypeID (*CFGetTypeID)(CFTypeRef) = nullptr;
  CFStringRef (*CFStringCreateWithCString)(CFAllocatorRef, const char*, CFStringEncoding) = nullptr;
  CFIndex (*CFStringGetLength)(CFStringRef) = nullptr;
  CFIndex (*CFStringGetMaximumSizeForEncoding)(CFIndex, CFStringEncoding) = nullptr;
  Boolean (*CFStringGetCString)(CFStringRef, char*, CFIndex, CFStringEncoding) = nullptr;
  CFComparisonResult (*CFStringCompare)(CFStringRef, CFStringRef, CFOptionFlags) = nullptr;
  CFTypeID (*CFStringGetTypeID)() = nullptr;
  CFNumberRef (*CFNumberCreate)(CFAllocatorRef, CFNumberType, const void*) = nullptr;
  Boolean (*CFNumberGetValue)(CFNumberRef, CFNumberType, void*) = nullptr;
  CFTypeID (*CFNumberGetTypeID)() = nullptr;
  CFTypeID (*CFBooleanGetTypeID)() = nullptr;
  Boolean (*CFBooleanGetValue)(CFBooleanRef) = nullptr;
  Boolean (*CFDictionaryGetValueIfPresent)(CFDictionaryRef, const void*, const void**) = nullptr;
  CFTypeID (*CFDictionaryGetTypeID)() = nullptr;
  CFTypeID (*CFArrayGetTypeID)() = nullptr;
  CFIndex (*CFArrayGetCount)(CFArrayRef) = nullptr;
  const void* (*CFArrayGetValueAtIndex)(CFArrayRef, CFIndex) = nullptr;
  CFRunLoopRef (*CFRunLoopGetCurrent)() = nullptr;
  CFRunLoopRunResult (*CFRunLoopRunInMode)(CFStringRef, CFTimeInterval, Boolean) = nullptr;
  void (*CFRunLoopStop)(CFRunLoopRef) = nullptr;
  void (*CFRunLoopAddSource)(CFRunLoopRef, CFRunLoopSourceRef, CFStringRef) = nullptr;

  // Data symbols, read through derefSymbol: the values stored at them, absent (null)
  // when the symbol is missing.
  CFAllocatorRef kCFAllocatorDefault = nullptr;
  CFStringRef kCFRunLoopDefaultMode = nullptr;
  CFBooleanRef kCFBooleanTrue = nullptr;
  CFBooleanRef kCFBooleanFalse = nullptr;
};

struct IOKitFns {
  CFMutableDictionaryRef (*IOServiceMatching)(const char*) = nullptr;
  // Consumes one reference of the matching dictionary, whatever it returns.
  kern_return_t (*IOServiceGetMatchingServices)(mach_port_t, CFDictionaryRef,
                                                io_iterator_t*) = nullptr;
  io_object_t (*IOIteratorNext)(io_iterator_t) = nullptr;
  kern_return_t (*IOObjectRelease)(io_object_t) = nullptr;
  CFTypeRef (*IORegistryEntryCreateCFProperty)(io_registry_entry_t, CFStringRef, CFAllocatorRef,
                                               IOOptionBits) = nullptr;
  kern_return_t (*IORegistryEntrySetCFProperty)(io_registry_entry_t, CFStringRef,
                                                CFTypeRef) = nullptr;
  // The entry's ID, unique for the life of the system and given out in increasing order
  // as entries register.
  kern_return_t (*IORegistryEntryGetRegistryEntryID)(io_registry_entry_t, uint64_t*) = nullptr;
  io_registry_entry_t (*IORegistryGetRootEntry)(mach_port_t) = nullptr;
  CFTypeRef (*IORegistryEntrySearchCFProperty)(io_registry_entry_t, const char* plane, CFStringRef,
                                               CFAllocatorRef, IOOptionBits) = nullptr;
  IOHIDDeviceRef (*IOHIDDeviceCreate)(CFAllocatorRef, io_service_t) = nullptr;
  IOReturn (*IOHIDDeviceOpen)(IOHIDDeviceRef, IOOptionBits) = nullptr;
  IOReturn (*IOHIDDeviceClose)(IOHIDDeviceRef, IOOptionBits) = nullptr;
  void (*IOHIDDeviceRegisterInputReportWithTimeStampCallback)(IOHIDDeviceRef, uint8_t*, CFIndex,
                                                              IOHIDReportWithTimeStampCallback,
                                                              void*) = nullptr;
  void (*IOHIDDeviceScheduleWithRunLoop)(IOHIDDeviceRef, CFRunLoopRef, CFStringRef) = nullptr;
  void (*IOHIDDeviceUnscheduleFromRunLoop)(IOHIDDeviceRef, CFRunLoopRef, CFStringRef) = nullptr;
  // Called on the run loop the device is scheduled on when its service goes away.
  void (*IOHIDDeviceRegisterRemovalCallback)(IOHIDDeviceRef, IOHIDCallback, void*) = nullptr;
  CFTypeRef (*IOPSCopyPowerSourcesInfo)() = nullptr;
  CFArrayRef (*IOPSCopyPowerSourcesList)(CFTypeRef) = nullptr;
  CFDictionaryRef (*IOPSGetPowerSourceDescription)(CFTypeRef, CFTypeRef) = nullptr;
  // Power-management preferences (what pmset changes); exported, declared in no public
  // header. Setting needs root.
  IOReturn (*IOPMSetSystemPowerSetting)(CFStringRef, CFTypeRef) = nullptr;
  CFDictionaryRef (*IOPMCopySystemPowerSettings)() = nullptr;  // +1, or null
  // Consumes one reference of the matching dictionary; the first match, or 0.
  io_service_t (*IOServiceGetMatchingService)(mach_port_t, CFDictionaryRef) = nullptr;
  // Interest notifications, delivered through a port's run-loop source (not to be
  // released: destroying the port frees it).
  IONotificationPortRef (*IONotificationPortCreate)(mach_port_t) = nullptr;
  void (*IONotificationPortDestroy)(IONotificationPortRef) = nullptr;
  CFRunLoopSourceRef (*IONotificationPortGetRunLoopSource)(IONotificationPortRef) = nullptr;
  kern_return_t (*IOServiceAddInterestNotification)(IONotificationPortRef, io_service_t,
                                                    const char*, IOServiceInterestCallback, void*,
                                                    io_object_t*) = nullptr;
  // System sleep and wake; the connection it returns acknowledges sleep messages.
  io_connect_t (*IORegisterForSystemPower)(void*, IONotificationPortRef*, IOServiceInterestCallback,
                                           io_object_t*) = nullptr;
  IOReturn (*IODeregisterForSystemPower)(io_object_t*) = nullptr;
  IOReturn (*IOAllowPowerChange)(io_connect_t, intptr_t) = nullptr;
  kern_return_t (*IOServiceClose)(io_connect_t) = nullptr;
  // libSystem's, found through IOKit, which links it: the unit of HID report timestamps.
  kern_return_t (*mach_timebase_info)(MachTimebaseInfo*) = nullptr;
};

struct SystemConfigurationFns {
  CFStringRef (*SCDynamicStoreCopyConsoleUser)(SCDynamicStoreRef, uint32_t* uid,
                                               uint32_t* gid) = nullptr;
};

struct CoreGraphicsFns {
  CFDictionaryRef (*CGSessionCopyCurrentDictionary)() = nullptr;
};

class Frameworks {
 public:
  // Opens the four frameworks with lazy binding and binds every function and data
  // symbol above. Errors: "dlopen IOKit: %v", "dlopen CoreFoundation: %v" with the
  // loader's reason.
  static base::Result<std::shared_ptr<const Frameworks>> Open(const FrameworkPaths& paths = {});

  ~Frameworks();
  Frameworks(const Frameworks&) = delete;
  Frameworks& operator=(const Frameworks&) = delete;

  CoreFoundationFns cf;
  IOKitFns io;
  SystemConfigurationFns sc;
  CoreGraphicsFns cg;

  // The first of `names` (function or data symbol names) that is not bound, or nullopt
  // when all are.
  std::optional<std::string> FirstMissing(std::initializer_list<std::string_view> names) const;
  // Every name that could not be bound, "Framework name" each, for one log line.
  const std::vector<std::string>& Missing() const { return missing_list_; }
  // Those of Missing() that every supported macOS has: the IOKit and CoreFoundation
  // names, but for the power preferences that no public header declares and
  // mach_timebase_info, which belongs to libSystem (and has a fallback). One of them
  // missing means the frameworks are not what this build expects.
  std::vector<std::string> RequiredMissing() const;

 private:
  Frameworks() = default;
  template <class F>
  void bind(void* handle, std::string_view framework, const char* name, F*& slot);
  template <class T>
  void bindData(void* handle, std::string_view framework, const char* name, T& slot);
  void markMissing(std::string_view framework, const char* name);

  std::vector<void*> handles_;
  std::set<std::string, std::less<>> missing_;
  std::vector<std::string> missing_list_;
};

// The value stored at data symbol `name` of an opened library, or null when the
// symbol is missing. CoreFoundation exports its constants as variables that hold the
// object, so the address dlsym gives is not the object itself.
const void* derefSymbol(void* handle, const char* name);

// The frameworks at their system paths, opened once per process (Host::Default() opens
// them; the command line asks for it first thing, so binding happens at start). On
// macOS a missing IOKit or CoreFoundation stops the process with "dlopen IOKit: %v" or
// "dlopen CoreFoundation: %v", and a required function missing (RequiredMissing) with
// "darwin: framework functions missing"; on other hosts the result is null and every
// darwin query answers "cannot tell".
const Frameworks* DefaultFrameworks();

}  // namespace platform::darwin
