/*
 * Loads the macOS frameworks at run time and fills tables of function pointers and constants from
 * them. Open needs IOKit and CoreFoundation, while SystemConfiguration and CoreGraphics may be
 * absent; a symbol that cannot be bound is recorded, not treated as an error. FirstMissing lets an
 * operation check its own functions before calling them, and RequiredMissing picks out the gaps
 * that matter to the whole program. DefaultFrameworks opens one shared set on first use and
 * decides whether such gaps end the process.
 */
#include "platform/darwin/frameworks.h"

#include <dlfcn.h>

#include <cstdlib>

#include "base/build_os.h"
#include "base/log.h"
#include "base/symbols.h"

namespace platform::darwin {
namespace {

// dlerror() may return null, which must not reach the std::string constructor. Reading it also
// clears the pending error, so it is called once and its result kept.
std::string dlerrorText() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

base::Result<void*> openFramework(std::string_view name, const std::string& path) {
  ::dlerror();
  // RTLD_LOCAL keeps the framework's symbols out of global lookup, so they are reached through
  // this handle.
  void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return base::Fail("dlopen " + std::string(name) + ": " + dlerrorText());
  return h;
}

}  // namespace

// For exported constants: the symbol's address is that of a variable, and the variable holds the
// object pointer. One extra read therefore gives the value that API calls expect.
const void* derefSymbol(void* handle, const char* name) {
  void* p = base::LibrarySymbol(handle, name);
  if (p == nullptr) return nullptr;
  return *static_cast<const void* const*>(p);
}

// Records a gap twice: the bare name for FirstMissing's lookups, and "framework name" in binding
// order for RequiredMissing and the log messages.
void Frameworks::markMissing(std::string_view framework, const char* name) {
  missing_.insert(name);
  missing_list_.push_back(std::string(framework) + " " + name);
}

template <class F>
void Frameworks::bind(void* handle, std::string_view framework, const char* name, F*& slot) {
  if (!base::BindSymbol(handle, name, slot)) markMissing(framework, name);
}

template <class T>
void Frameworks::bindData(void* handle, std::string_view framework, const char* name, T& slot) {
  // The symbol is looked up on its own first, because derefSymbol returns null both for an absent
  // symbol and for a variable that holds null; only the former counts as missing.
  if (base::LibrarySymbol(handle, name) == nullptr) {
    markMissing(framework, name);
    return;
  }
  slot = static_cast<T>(derefSymbol(handle, name));
}

base::Result<std::shared_ptr<const Frameworks>> Frameworks::Open(const FrameworkPaths& paths) {
  // Created before anything is opened, so that an early return destroys it and its destructor
  // closes the handles gathered so far. If CoreFoundation fails to open, IOKit is closed this way.
  std::shared_ptr<Frameworks> fw(new Frameworks());

  auto iokit = openFramework("IOKit", paths.IOKit);
  if (!iokit) return std::unexpected(iokit.error());
  fw->handles_.push_back(*iokit);
  auto cf = openFramework("CoreFoundation", paths.CoreFoundation);
  if (!cf) return std::unexpected(cf.error());
  fw->handles_.push_back(*cf);

  // Stays null when the framework cannot be opened. That is logged at debug level and Open goes
  // on, since only some queries depend on it.
  void* sc = nullptr;
  if (auto h = openFramework("SystemConfiguration", paths.SystemConfiguration); h) {
    sc = *h;
    fw->handles_.push_back(sc);
  } else {
    base::log::Debug("darwin: framework unavailable", {{"error", h.error()}});
  }
  void* cg = nullptr;
  if (auto h = openFramework("CoreGraphics", paths.CoreGraphics); h) {
    cg = *h;
    fw->handles_.push_back(cg);
  } else {
    base::log::Debug("darwin: framework unavailable", {{"error", h.error()}});
  }

// #fn makes the symbol name from the table member's own name, so the two cannot drift apart. The
// framework text must keep its spelling, because RequiredMissing matches on it.
#define KORVALEN_BIND(h, fwname, table, fn) fw->bind(h, fwname, #fn, fw->table.fn)
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFRelease);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFGetTypeID);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFStringCreateWithCString);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFStringGetLength);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFStringGetMaximumSizeForEncoding);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFStringGetCString);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFStringCompare);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFStringGetTypeID);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFNumberCreate);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFNumberGetValue);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFNumberGetTypeID);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFBooleanGetTypeID);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFBooleanGetValue);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFDictionaryGetValueIfPresent);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFDictionaryGetTypeID);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFArrayGetTypeID);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFArrayGetCount);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFArrayGetValueAtIndex);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFRunLoopGetCurrent);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFRunLoopRunInMode);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFRunLoopStop);
  KORVALEN_BIND(*cf, "CoreFoundation", cf, CFRunLoopAddSource);
  // Constants go through bindData, which stores the pointer held in the variable and not the
  // variable's address.
  fw->bindData(*cf, "CoreFoundation", "kCFAllocatorDefault", fw->cf.kCFAllocatorDefault);
  fw->bindData(*cf, "CoreFoundation", "kCFRunLoopDefaultMode", fw->cf.kCFRunLoopDefaultMode);
  fw->bindData(*cf, "CoreFoundation", "kCFBooleanTrue", fw->cf.kCFBooleanTrue);
  fw->bindData(*cf, "CoreFoundation", "kCFBooleanFalse", fw->cf.kCFBooleanFalse);

  KORVALEN_BIND(*iokit, "IOKit", io, IOServiceMatching);
  KORVALEN_BIND(*iokit, "IOKit", io, IOServiceGetMatchingServices);
  KORVALEN_BIND(*iokit, "IOKit", io, IOIteratorNext);
  KORVALEN_BIND(*iokit, "IOKit", io, IOObjectRelease);
  KORVALEN_BIND(*iokit, "IOKit", io, IORegistryEntryCreateCFProperty);
  KORVALEN_BIND(*iokit, "IOKit", io, IORegistryEntrySetCFProperty);
  KORVALEN_BIND(*iokit, "IOKit", io, IORegistryEntryGetRegistryEntryID);
  KORVALEN_BIND(*iokit, "IOKit", io, IORegistryGetRootEntry);
  KORVALEN_BIND(*iokit, "IOKit", io, IORegistryEntrySearchCFProperty);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceCreate);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceOpen);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceClose);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceRegisterInputReportWithTimeStampCallback);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceScheduleWithRunLoop);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceUnscheduleFromRunLoop);
  KORVALEN_BIND(*iokit, "IOKit", io, IOHIDDeviceRegisterRemovalCallback);
  KORVALEN_BIND(*iokit, "IOKit", io, IOPSCopyPowerSourcesInfo);
  KORVALEN_BIND(*iokit, "IOKit", io, IOPSCopyPowerSourcesList);
  KORVALEN_BIND(*iokit, "IOKit", io, IOPSGetPowerSourceDescription);
  KORVALEN_BIND(*iokit, "IOKit", io, IOPMSetSystemPowerSetting);
  KORVALEN_BIND(*iokit, "IOKit", io, IOPMCopySystemPowerSettings);
  KORVALEN_BIND(*iokit, "IOKit", io, IOServiceGetMatchingService);
  KORVALEN_BIND(*iokit, "IOKit", io, IONotificationPortCreate);
  KORVALEN_BIND(*iokit, "IOKit", io, IONotificationPortDestroy);
  KORVALEN_BIND(*iokit, "IOKit", io, IONotificationPortGetRunLoopSource);
  KORVALEN_BIND(*iokit, "IOKit", io, IOServiceAddInterestNotification);
  KORVALEN_BIND(*iokit, "IOKit", io, IORegisterForSystemPower);
  KORVALEN_BIND(*iokit, "IOKit", io, IODeregisterForSystemPower);
  KORVALEN_BIND(*iokit, "IOKit", io, IOAllowPowerChange);
  KORVALEN_BIND(*iokit, "IOKit", io, IOServiceClose);
  // Listed under "IOKit", and RequiredMissing's exception spells it the same way; change both
  // together.
  KORVALEN_BIND(*iokit, "IOKit", io, mach_timebase_info);

  KORVALEN_BIND(sc, "SystemConfiguration", sc, SCDynamicStoreCopyConsoleUser);
  KORVALEN_BIND(cg, "CoreGraphics", cg, CGSessionCopyCurrentDictionary);
#undef KORVALEN_BIND

  // Handed out as const: the tables and the missing lists are not changed after this point, so
  // readers can share them.
  return std::shared_ptr<const Frameworks>(std::move(fw));
}

// Once the handles are closed, pointers taken from the tables may no longer be valid, so a user of
// the tables has to keep the object alive.
Frameworks::~Frameworks() {
  for (void* h : handles_) ::dlclose(h);
}

// Knows only the names that Open tried to bind. A name that was never in the binding list, or is
// misspelled by the caller, is not in the set and so reads as available; add a new function to
// Open before checking for it here.
std::optional<std::string> Frameworks::FirstMissing(
    std::initializer_list<std::string_view> names) const {
  for (std::string_view n : names) {
    if (missing_.contains(n)) return std::string(n);
  }
  return std::nullopt;
}

std::vector<std::string> Frameworks::RequiredMissing() const {
  std::vector<std::string> out;
  for (const std::string& m : missing_list_) {
    // The trailing space makes the prefix match a whole framework name. Gaps in
    // SystemConfiguration and CoreGraphics match neither prefix and so are not required.
    const bool core = m.starts_with("IOKit ") || m.starts_with("CoreFoundation ");
    // Exact "framework name" entries, as markMissing builds them; with a different spelling the
    // function would become required.
    const bool optional = m == "IOKit IOPMSetSystemPowerSetting" ||
                          m == "IOKit IOPMCopySystemPowerSettings" ||
                          m == "IOKit mach_timebase_info";
    if (core && !optional) out.push_back(m);
  }
  return out;
}

const Frameworks* DefaultFrameworks() {
  // Opened once and never closed: a reader thread may call into the frameworks until
  // the very end of the process.
  static const Frameworks* fw = []() -> const Frameworks* {
    auto opened = Frameworks::Open();
    if (!opened) {
      // A macOS build cannot work without the core frameworks and exits; other builds return null,
      // which callers must handle. The static keeps that null, so opening is not tried again.
      if constexpr (base::kBuiltForMacOS) {
        base::log::Error(opened.error().text());
        std::exit(1);
      }
      return nullptr;
    }
    auto join = [](const std::vector<std::string>& list) {
      std::string names;
      // Puts the separator before each name but the first: {"a", "b"} gives "a, b".
      for (const std::string& m : list) names += (names.empty() ? "" : ", ") + m;
      return names;
    };
    // Only a macOS build ends here. Elsewhere the same gaps fall through to the warning below, and
    // operations find them through FirstMissing.
    if (const auto required = (*opened)->RequiredMissing();
        base::kBuiltForMacOS && !required.empty()) {
      base::log::Error("darwin: framework functions missing", {{"functions", join(required)}});
      std::exit(1);
    }
    if (!(*opened)->Missing().empty()) {
      base::log::Warn("darwin: framework functions missing",
                      {{"functions", join((*opened)->Missing())}});
    }
    // The shared_ptr itself is put on the heap and not deleted, so its reference is never dropped
    // and ~Frameworks does not run at exit, as it would for a static shared_ptr.
    auto* kept = new std::shared_ptr<const Frameworks>(std::move(*opened));
    return kept->get();
  }();
  return fw;
}

}  // namespace platform::darwin
