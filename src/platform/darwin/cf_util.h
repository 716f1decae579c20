// Small CoreFoundation helpers over bound frameworks: an owning reference that releases
// itself, and the string, number and registry-property conversions the queries share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/darwin/frameworks.h"

namespace platform::darwin {

// Owns one reference obtained under the create or copy rule and releases it with
// CFRelease when it goes out of scope. Holds null when the call gave nothing.
class CFRef {
 public:
  CFRef(const Frameworks& fw, CFTypeRef ref) : fw_(&fw), ref_(ref) {}
  CFRef(CFRef&& o) noexcept : fw_(o.fw_), ref_(std::exchange(o.ref_, nullptr)) {}
  CFRef& operator=(CFRef&& o) noexcept {
    if (this != &o) {
      reset();
      fw_ = o.fw_;
      ref_ = std::exchange(o.ref_, nullptr);
    }
    return *this;
  }
  CFRef(const CFRef&) = delete;
  CFRef& operator=(const CFRef&) = delete;
  ~CFRef() { reset(); }

  template <class T = CFTypeRef>
  T get() const {
    return static_cast<T>(ref_);
  }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  void reset() {
    if (ref_ != nullptr) fw_->cf.CFRelease(std::exchange(ref_, nullptr));
  }

  const Frameworks* fw_;
  CFTypeRef ref_;
};

// Releases an I/O Kit object (0: none) when it goes out of scope.
class IOObject {
 public:
  IOObject(const Frameworks& fw, io_object_t obj) : fw_(fw), obj_(obj) {}
  IOObject(const IOObject&) = delete;
  IOObject& operator=(const IOObject&) = delete;
  ~IOObject() {
    if (obj_ != 0) fw_.io.IOObjectRelease(obj_);
  }
  io_object_t get() const { return obj_; }

 private:
  const Frameworks& fw_;
  io_object_t obj_;
};

// The first function or data symbol that an operation needs and that is not bound:
// the functions the helpers below call, then `more`. nullopt when all are bound.
std::optional<std::string> missingFor(const Frameworks& fw,
                                      std::initializer_list<std::string_view> more);

// A new CoreFoundation string of `s` in UTF-8 (null when it cannot be made).
CFRef cfStr(const Frameworks& fw, const char* s);

// A new CoreFoundation number holding `v` as a signed 32-bit integer.
CFRef cfNum32(const Frameworks& fw, int32_t v);

// The value of a number of any width as a signed 64-bit integer; nullopt when `ref` is
// null or not a number.
std::optional<int64_t> numberValue(const Frameworks& fw, CFTypeRef ref);

// 1 for a boolean true, 0 for false, nullopt for null or a value of another type.
std::optional<int> booleanValue(const Frameworks& fw, CFTypeRef ref);

// Whether `ref` is a string equal to `want`, compared with CFStringCompare.
bool stringEquals(const Frameworks& fw, CFTypeRef ref, const char* want);

// A registry property of `service` read as a 64-bit integer; nullopt (read as 0 by
// callers) when the property is missing or not a number. Needs
// IORegistryEntryCreateCFProperty besides the helper functions.
std::optional<int64_t> propInt(const Frameworks& fw, io_registry_entry_t service, const char* name);

// An IOReturn as "<name> (0x<hex>)" for the codes the backend meets, else "0x<hex>"
// (xnu iokit/IOKit/IOReturn.h).
std::string ioReturnName(IOReturn r);

}  // namespace platform::darwin
