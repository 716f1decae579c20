// The framework functions the fake libraries export, as lists of
// X(return type, name, (parameters), (arguments)). fake_os implements each one as
// fake_<name>; a fake framework library defines <name> forwarding to it.
#pragma once

#include "platform/darwin/cf_types.h"

using platform::darwin::Boolean;
using platform::darwin::CFAllocatorRef;
using platform::darwin::CFArrayRef;
using platform::darwin::CFBooleanRef;
using platform::darwin::CFComparisonResult;
using platform::darwin::CFDictionaryRef;
using platform::darwin::CFIndex;
using platform::darwin::CFMutableDictionaryRef;
using platform::darwin::CFNumberRef;
using platform::darwin::CFNumberType;
using platform::darwin::CFOptionFlags;
using platform::darwin::CFRunLoopRef;
using platform::darwin::CFRunLoopRunResult;
using platform::darwin::CFRunLoopSourceRef;
using platform::darwin::CFStringEncoding;
using platform::darwin::CFStringRef;
using platform::darwin::CFTimeInterval;
using platform::darwin::CFTypeID;
using platform::darwin::CFTypeRef;
using platform::darwin::io_connect_t;
using platform::darwin::io_iterator_t;
using platform::darwin::io_object_t;
using platform::darwin::io_registry_entry_t;
using platform::darwin::io_service_t;
using platform::darwin::IOHIDCallback;
using platform::darwin::IOHIDDeviceRef;
using platform::darwin::IOHIDReportWithTimeStampCallback;
using platform::darwin::IONotificationPortRef;
using platform::darwin::IOOptionBits;
using platform::darwin::IOReturn;
using platform::darwin::IOServiceInterestCallback;
using platform::darwin::kern_return_t;
using platform::darwin::mach_port_t;
using platform::darwin::MachTimebaseInfo;
using platform::darwin::SCDynamicStoreRef;

// Each row is one X(...) call, so whatever macro is passed as X decides what the row turns into.
// The parameter and argument lists sit in their own parentheses so that their commas do not split
// them into further macro arguments; a function that takes nothing still needs both empty pairs.
// Every row but the last ends in a backslash, and a // comment between rows would swallow the rest
// of the list, because lines are joined before comments are removed.
#define FAKE_CF_FUNCTIONS(X)                                                                       \
  X(void, CFRelease, (CFTypeRef a), (a))                                                           \
  X(CFTypeID, CFGetTypeID, (CFTypeRef a), (a))                                                     \
  X(CFTypeID, CFStringGetTypeID, (), ())                                                           \
  X(CFTypeID, CFNumberGetTypeID, (), ())                                                           \
  X(CFTypeID, CFBooleanGetTypeID, (), ())                                                          \
  X(CFTypeID, CFDictionaryGetTypeID, (), ())                                                       \
  X(CFTypeID, CFArrayGetTypeID, (), ())                                                            \
  X(CFStringRef, CFStringCreateWithCString, (CFAllocatorRef a, const char* s, CFStringEncoding e), \
    (a, s, e))                                                                                     \
  X(CFIndex, CFStringGetLength, (CFStringRef s), (s))                                              \
  X(CFIndex, CFStringGetMaximumSizeForEncoding, (CFIndex n, CFStringEncoding e), (n, e))           \
  X(Boolean, CFStringGetCString, (CFStringRef s, char* b, CFIndex n, CFStringEncoding e),          \
    (s, b, n, e))                                                                                  \
  X(CFComparisonResult, CFStringCompare, (CFStringRef a, CFStringRef b, CFOptionFlags f),          \
    (a, b, f))                                                                                     \
  X(CFNumberRef, CFNumberCreate, (CFAllocatorRef a, CFNumberType t, const void* v), (a, t, v))     \
  X(Boolean, CFNumberGetValue, (CFNumberRef n, CFNumberType t, void* v), (n, t, v))                \
  X(Boolean, CFBooleanGetValue, (CFBooleanRef b), (b))                                             \
  X(Boolean, CFDictionaryGetValueIfPresent, (CFDictionaryRef d, const void* k, const void** v),    \
    (d, k, v))                                                                                     \
  X(CFIndex, CFArrayGetCount, (CFArrayRef a), (a))                                                 \
  X(const void*, CFArrayGetValueAtIndex, (CFArrayRef a, CFIndex i), (a, i))                        \
  X(CFRunLoopRef, CFRunLoopGetCurrent, (), ())                                                     \
  X(CFRunLoopRunResult, CFRunLoopRunInMode, (CFStringRef m, CFTimeInterval s, Boolean r),          \
    (m, s, r))                                                                                     \
  X(void, CFRunLoopStop, (CFRunLoopRef r), (r))                                                    \
  X(void, CFRunLoopAddSource, (CFRunLoopRef r, CFRunLoopSourceRef s, CFStringRef m), (r, s, m))

// Besides the registry calls this list holds the power source and power management calls and
// mach_timebase_info, so a library that expands it exports those too, but no IOHIDDevice name. Out
// parameters such as the iterator, the registry id and the notifier travel as plain pointers: the
// forwarder passes them on untouched and the fake_ function writes straight into the caller's
// variable. Callbacks and their context pointer r pass through the same way.
#define FAKE_IOKIT_REGISTRY_FUNCTIONS(X)                                                           \
  X(CFMutableDictionaryRef, IOServiceMatching, (const char* n), (n))                               \
  X(kern_return_t, IOServiceGetMatchingServices,                                                   \
    (mach_port_t p, CFDictionaryRef m, io_iterator_t * i), (p, m, i))                              \
  X(io_object_t, IOIteratorNext, (io_iterator_t i), (i))                                           \
  X(kern_return_t, IOObjectRelease, (io_object_t o), (o))                                          \
  X(CFTypeRef, IORegistryEntryCreateCFProperty,                                                    \
    (io_registry_entry_t e, CFStringRef k, CFAllocatorRef a, IOOptionBits o), (e, k, a, o))        \
  X(kern_return_t, IORegistryEntrySetCFProperty,                                                   \
    (io_registry_entry_t e, CFStringRef k, CFTypeRef v), (e, k, v))                                \
  X(kern_return_t, IORegistryEntryGetRegistryEntryID, (io_registry_entry_t e, uint64_t* id),       \
    (e, id))                                                                                       \
  X(io_registry_entry_t, IORegistryGetRootEntry, (mach_port_t p), (p))                             \
  X(CFTypeRef, IORegistryEntrySearchCFProperty,                                                    \
    (io_registry_entry_t e, const char* p, CFStringRef k, CFAllocatorRef a, IOOptionBits o),       \
    (e, p, k, a, o))                                                                               \
  X(CFTypeRef, IOPSCopyPowerSourcesInfo, (), ())                                                   \
  X(CFArrayRef, IOPSCopyPowerSourcesList, (CFTypeRef b), (b))                                      \
  X(CFDictionaryRef, IOPSGetPowerSourceDescription, (CFTypeRef b, CFTypeRef s), (b, s))            \
  X(IOReturn, IOPMSetSystemPowerSetting, (CFStringRef k, CFTypeRef v), (k, v))                     \
  X(CFDictionaryRef, IOPMCopySystemPowerSettings, (), ())                                          \
  X(io_service_t, IOServiceGetMatchingService, (mach_port_t p, CFDictionaryRef m), (p, m))         \
  X(IONotificationPortRef, IONotificationPortCreate, (mach_port_t p), (p))                         \
  X(void, IONotificationPortDestroy, (IONotificationPortRef n), (n))                               \
  X(CFRunLoopSourceRef, IONotificationPortGetRunLoopSource, (IONotificationPortRef n), (n))        \
  X(kern_return_t, IOServiceAddInterestNotification,                                               \
    (IONotificationPortRef n, io_service_t s, const char* t, IOServiceInterestCallback c, void* r, \
     io_object_t* o),                                                                              \
    (n, s, t, c, r, o))                                                                            \
  X(io_connect_t, IORegisterForSystemPower,                                                        \
    (void* r, IONotificationPortRef* n, IOServiceInterestCallback c, io_object_t* o),              \
    (r, n, c, o))                                                                                  \
  X(IOReturn, IODeregisterForSystemPower, (io_object_t * o), (o))                                  \
  X(IOReturn, IOAllowPowerChange, (io_connect_t k, intptr_t id), (k, id))                          \
  X(kern_return_t, IOServiceClose, (io_connect_t c), (c))                                          \
  X(kern_return_t, mach_timebase_info, (MachTimebaseInfo * i), (i))

// The report callback row hands on the caller's buffer r, its length n, the callback c and the
// context x as they come; the forwarder copies nothing, so the fake_ function sees the caller's
// own buffer. The schedule and unschedule rows have the same shape, yet they cannot be
// cross-wired, since the single name in a row gives both the exported function and the fake_
// function it calls.
#define FAKE_IOKIT_HID_FUNCTIONS(X)                                                            \
  X(IOHIDDeviceRef, IOHIDDeviceCreate, (CFAllocatorRef a, io_service_t s), (a, s))             \
  X(IOReturn, IOHIDDeviceOpen, (IOHIDDeviceRef d, IOOptionBits o), (d, o))                     \
  X(IOReturn, IOHIDDeviceClose, (IOHIDDeviceRef d, IOOptionBits o), (d, o))                    \
  X(void, IOHIDDeviceRegisterInputReportWithTimeStampCallback,                                 \
    (IOHIDDeviceRef d, uint8_t* r, CFIndex n, IOHIDReportWithTimeStampCallback c, void* x),    \
    (d, r, n, c, x))                                                                           \
  X(void, IOHIDDeviceScheduleWithRunLoop, (IOHIDDeviceRef d, CFRunLoopRef r, CFStringRef m),   \
    (d, r, m))                                                                                 \
  X(void, IOHIDDeviceUnscheduleFromRunLoop, (IOHIDDeviceRef d, CFRunLoopRef r, CFStringRef m), \
    (d, r, m))                                                                                 \
  X(void, IOHIDDeviceRegisterRemovalCallback, (IOHIDDeviceRef d, IOHIDCallback c, void* x),    \
    (d, c, x))

// The order in the argument list matters here: u and g are both uint32_t*, so writing (s, g, u)
// would still compile and would deliver the user id where the caller expects the group id.
#define FAKE_SC_FUNCTIONS(X)                                                                     \
  X(CFStringRef, SCDynamicStoreCopyConsoleUser, (SCDynamicStoreRef s, uint32_t* u, uint32_t* g), \
    (s, u, g))

// A list of one row, kept in the same form as the others so that FAKE_DECLARE and FAKE_FORWARD
// apply to it unchanged.
#define FAKE_CG_FUNCTIONS(X) X(CFDictionaryRef, CGSessionCopyCurrentDictionary, (), ())

// The row for CFRelease becomes: void fake_CFRelease (CFTypeRef a); and its argument list goes
// unused. The semicolon belongs to the macro because the rows have no separator between them.
#define FAKE_DECLARE(ret, name, params, args) ret fake_##name params;
// The row for CFRelease becomes a function CFRelease (CFTypeRef a) whose body is: return
// fake_CFRelease (a); which C++ also allows when the return type is void. The fake_ prefix keeps
// the forwarder from calling itself. Default visibility keeps the name exported even when the
// library is built with hidden symbols. The macro adds no linkage of its own, so it must be
// expanded inside extern "C"; otherwise the name is mangled and a lookup of "CFRelease" finds
// nothing.
#define FAKE_FORWARD(ret, name, params, args) \
  __attribute__((visibility("default"))) ret name params { return fake_##name args; }

extern "C" {
// C linkage here must match on both sides: a definition that sees these declarations takes it
// over, and the forwarders then refer to the same plain names. Declaring all five lists costs an
// includer nothing, because only a fake_ function that is actually called has to be resolved.
FAKE_CF_FUNCTIONS(FAKE_DECLARE)
FAKE_IOKIT_REGISTRY_FUNCTIONS(FAKE_DECLARE)
FAKE_IOKIT_HID_FUNCTIONS(FAKE_DECLARE)
FAKE_SC_FUNCTIONS(FAKE_DECLARE)
FAKE_CG_FUNCTIONS(FAKE_DECLARE)
const void* fake_kCFAllocatorDefault();
// These constants stay out of the X lists because the framework exports them as variables:
// FAKE_FORWARD would put a function at the symbol, and a reader loading a pointer from there would
// get code bytes. The exported variable is initialized by calling this function as the library
// loads, so its implementation must be available by then, and a later change in what it returns
// does not reach the variable.
const void* fake_kCFRunLoopDefaultMode();
// Returns const void* like the variable it initializes, so the object is stored without a cast.
const void* fake_kCFBooleanTrue();
// An object handle, not a C++ bool: its value is read with CFBooleanGetValue, not by testing the
// pointer.
const void* fake_kCFBooleanFalse();
}
