/*
 * Converts between C++ values and CoreFoundation objects through the bound function table. Callers
 * first ask missingFor whether the functions they need are bound, since the helpers call through
 * the table unchecked. Objects made here are held in a CFRef, so early returns release them too,
 * and the readers check an object's type before reading it.
 */
#include "platform/darwin/cf_util.h"

#include <utility>

#include <fmt/format.h>

namespace platform::darwin {

std::optional<std::string> missingFor(const Frameworks& fw,
                                      std::initializer_list<std::string_view> more) {
  // The helpers' own functions are looked up first; `more` is searched only when these are all
  // bound.
  auto m =
      fw.FirstMissing({"CFRelease", "CFGetTypeID", "CFStringCreateWithCString", "CFNumberCreate",
                       "CFNumberGetValue", "CFNumberGetTypeID", "CFStringGetTypeID",
                       "CFStringCompare", "CFBooleanGetTypeID", "CFBooleanGetValue"});
  return m ? m : fw.FirstMissing(more);
}

// The null allocator selects CoreFoundation's default one. The caller's CFRef owns the new string.
CFRef cfStr(const Frameworks& fw, const char* s) {
  return CFRef(fw, fw.cf.CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8));
}

CFRef cfNum32(const Frameworks& fw, int32_t v) {
  return CFRef(fw, fw.cf.CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
}

std::optional<int64_t> numberValue(const Frameworks& fw, CFTypeRef ref) {
  // CoreFoundation traps on a number call given another type, so the type is checked.
  if (ref == nullptr || fw.cf.CFGetTypeID(ref) != fw.cf.CFNumberGetTypeID()) return std::nullopt;
  int64_t v = 0;
  // CFNumberGetValue also returns false when the conversion would lose information, so a number
  // that does not fit the type, such as 1.5, gives nullopt and not a rounded value.
  if (!fw.cf.CFNumberGetValue(static_cast<CFNumberRef>(ref), kCFNumberSInt64Type, &v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<int> booleanValue(const Frameworks& fw, CFTypeRef ref) {
  // The same type check as in numberValue: a number 1 is not taken for true.
  if (ref == nullptr || fw.cf.CFGetTypeID(ref) != fw.cf.CFBooleanGetTypeID()) return std::nullopt;
  return fw.cf.CFBooleanGetValue(static_cast<CFBooleanRef>(ref)) ? 1 : 0;
}

bool stringEquals(const Frameworks& fw, CFTypeRef ref, const char* want) {
  if (ref == nullptr || fw.cf.CFGetTypeID(ref) != fw.cf.CFStringGetTypeID()) return false;
  CFRef w = cfStr(fw, want);
  if (!w) return false;
  return fw.cf.CFStringCompare(static_cast<CFStringRef>(ref), w.get<CFStringRef>(), 0) ==
         kCFCompareEqualTo;
}

std::optional<int64_t> propInt(const Frameworks& fw, io_registry_entry_t service,
                               const char* name) {
  CFRef key = cfStr(fw, name);
  if (!key) return std::nullopt;
  CFRef value(fw,
              fw.io.IORegistryEntryCreateCFProperty(service, key.get<CFStringRef>(), nullptr, 0));
  // numberValue handles a missing property, which arrives as null. The result is a plain integer,
  // so key and value can be released on return.
  return numberValue(fw, value.get());
}

std::string ioReturnName(IOReturn r) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {0xE00002BC, "kIOReturnError"},           {0xE00002BD, "kIOReturnNoMemory"},
      {0xE00002BE, "kIOReturnNoResources"},     {0xE00002C0, "kIOReturnNoDevice"},
      {0xE00002C1, "kIOReturnNotPrivileged"},   {0xE00002C2, "kIOReturnBadArgument"},
      {0xE00002C5, "kIOReturnExclusiveAccess"}, {0xE00002C7, "kIOReturnUnsupported"},
      {0xE00002CD, "kIOReturnNotOpen"},         {0xE00002D5, "kIOReturnBusy"},
      {0xE00002D8, "kIOReturnNotReady"},        {0xE00002E2, "kIOReturnNotPermitted"},
  };
  // IOReturn is signed while the table holds unsigned codes, so the cast makes them comparable:
  // -536870212 becomes 0xE00002BC and gives "kIOReturnError (0xe00002bc)".
  const auto code = static_cast<uint32_t>(r);
  const std::string hex = fmt::format("0x{:08x}", code);
  for (const auto& [value, name] : kNames) {
    if (value == code) return fmt::format("{} ({})", name, hex);
  }
  return hex;
}

}  // namespace platform::darwin
