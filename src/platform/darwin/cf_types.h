// Our own declarations of the few CoreFoundation, IOKit, SystemConfiguration and
// CoreGraphics types and constants the darwin backend passes across the C boundary, so
// that it builds without an Apple SDK. Object references are opaque pointers; the
// widths are those of the 64-bit macOS ABI.
#pragma once

#include <cstdint>

namespace platform::darwin {

struct OpaqueCFType;
struct OpaqueCFString;
struct OpaqueCFNumber;
struct OpaqueCFBoolean;
struct OpaqueCFDictionary;
struct OpaqueCFArray;
struct OpaqueCFAllocator;
struct OpaqueCFRunLoop;
struct OpaqueIOHIDDevice;
struct OpaqueSCDynamicStore;
struct OpaqueCFRunLoopSource;
struct OpaqueIONotificationPort;

using CFTypeRef = const void*;
using CFStringRef = const OpaqueCFString*;
using CFNumberRef = const OpaqueCFNumber*;
using CFBooleanRef = const OpaqueCFBoolean*;
using CFDictionaryRef = const OpaqueCFDictionary*;
using CFMutableDictionaryRef = OpaqueCFDictionary*;
using CFArrayRef = const OpaqueCFArray*;
using CFAllocatorRef = const OpaqueCFAllocator*;
using CFRunLoopRef = OpaqueCFRunLoop*;
using IOHIDDeviceRef = OpaqueIOHIDDevice*;
using SCDynamicStoreRef = OpaqueSCDynamicStore*;
using CFRunLoopSourceRef = OpaqueCFRunLoopSource*;
using IONotificationPortRef = OpaqueIONotificationPort*;

using Boolean = unsigned char;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFOptionFlags = unsigned long;
using CFStringEncoding = uint32_t;
using CFNumberType = CFIndex;
using CFComparisonResult = CFIndex;
using CFTimeInterval = double;
using CFRunLoopRunResult = int32_t;

using mach_port_t = uint32_t;
using io_object_t = mach_port_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
using io_registry_entry_t = io_object_t;
using kern_return_t = int32_t;
using IOReturn = kern_return_t;
using IOOptionBits = uint32_t;
using io_connect_t = io_object_t;
// A message of a service's interest notification: context, service, message type, and
// the message's argument, a value carried in the pointer.
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, uint32_t messageType,
                                           void* messageArgument);

// The input-report callback with timestamp: context, result, sender, report type,
// report id, report bytes, report length, and when the report arrived in the system's
// clock ticks (mach_absolute_time's unit).
using IOHIDReportWithTimeStampCallback = void (*)(void* context, IOReturn result, void* sender,
                                                  int type, uint32_t reportID, uint8_t* report,
                                                  CFIndex reportLength, uint64_t timeStamp);

// A HID device's removal callback: context, result, and the device.
using IOHIDCallback = void (*)(void* context, IOReturn result, void* sender);

// What mach_timebase_info fills in: nanoseconds = ticks * numer / denom.
struct MachTimebaseInfo {
  uint32_t numer;
  uint32_t denom;
};

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFNumberType kCFNumberSInt32Type = 3;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFComparisonResult kCFCompareEqualTo = 0;
// What CFRunLoopRunInMode answers when the mode has nothing to wait for.
inline constexpr CFRunLoopRunResult kCFRunLoopRunFinished = 1;
inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr IOOptionBits kIORegistryIterateRecursively = 0x00000001;
inline constexpr kern_return_t KERN_SUCCESS = 0;
// IOPM.h: the lid moved; the argument's bit 0 is set while it is closed.
inline constexpr uint32_t kIOPMMessageClamshellStateChange = 0xE0034100;
inline constexpr uintptr_t kClamshellStateBit = 1;
// IOMessage.h: the system power messages.
inline constexpr uint32_t kIOMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;

}  // namespace platform::darwin
