#include "platform/darwin/hardware.h"

#include "platform/darwin/cf_util.h"

namespace platform::darwin {
int clamshellOf(const Frameworks& fw, io_registry_entry_t rootDomain) {
  CFRef key = cfStr(fw, "AppleClamshellState");
  if (!key) return -1;
  CFRef state(fw, fw.io.IORegistryEntryCreateCFProperty(rootDomain, key.get<CFStringRef>(),
                                                        fw.cf.kCFAllocatorDefault, 0));
  if (!state) return -1;
  return booleanValue(fw, state.get()).value_or(0);
}

int getClamshellState(const Frameworks& fw) {
  if (missingFor(fw, {"IOServiceMatching", "IOServiceGetMatchingService",
                      "IORegistryEntryCreateCFProperty", "IOObjectRelease"})) {
    return -1;
  }
  CFMutableDictionaryRef matching = fw.io.IOServiceMatching("IOPMrootDomain");
  if (matching == nullptr) return -1;
  // Consumes the matching dictionary.
  IOObject rootDomain(fw, fw.io.IOServiceGetMatchingService(kIOMainPortDefault, matching));
  if (rootDomain.get() == 0) return -1;
  return clamshellOf(fw, rootDomain.get());
}

int powerSourceType(const Frameworks& fw) {
  if (missingFor(fw, {"IOPSCopyPowerSourcesInfo", "IOPSCopyPowerSourcesList",
                      "IOPSGetPowerSourceDescription", "CFArrayGetCount", "CFArrayGetValueAtIndex",
                      "CFDictionaryGetValueIfPresent"})) {
    return -1;
  }
  CFRef info(fw, fw.io.IOPSCopyPowerSourcesInfo());
  if (!info) return -1;
  CFRef list(fw, fw.io.IOPSCopyPowerSourcesList(info.get()));
  if (!list) return -1;
  CFRef key = cfStr(fw, "Power Source State");
  if (!key) return -1;
  CFIndex n = fw.cf.CFArrayGetCount(list.get<CFArrayRef>());
  for (CFIndex i = 0; i < n; ++i) {
    const void* source = fw.cf.CFArrayGetValueAtIndex(list.get<CFArrayRef>(), i);
    // The description belongs to the information blob: not ours to release.
    CFDictionaryRef desc = fw.io.IOPSGetPowerSourceDescription(info.get(), source);
    if (desc == nullptr) continue;
    const void* state = nullptr;
    if (!fw.cf.CFDictionaryGetValueIfPresent(desc, key.get(), &state)) continue;
    return stringEquals(fw, state, "AC Power") ? 1 : 0;
  }
  return -1;
}

namespace {

// listUSBDevices for the services of one class.
int listUSBServices(const Frameworks& fw, const char* className, usb_device_info* devices,
                    int capacity) {
  CFMutableDictionaryRef matching = fw.io.IOServiceMatching(className);
  if (matching == nullptr) return 0;
  io_iterator_t it = 0;
  // Consumes the matching dictionary.
  if (fw.io.IOServiceGetMatchingServices(kIOMainPortDefault, matching, &it) != KERN_SUCCESS)
    return 0;
  IOObject iter(fw, it);

  CFRef vendorKey = cfStr(fw, "idVendor");
  CFRef productKey = cfStr(fw, "idProduct");
  CFRef nameKey = cfStr(fw, "USB Product Name");
  // The host family's own key, which some devices carry without the older one.
  CFRef productStringKey = cfStr(fw, "kUSBProductString");
  if (!vendorKey || !productKey || !nameKey || !productStringKey) return 0;
  auto prop = [&](io_object_t svc, const CFRef& key) {
    return CFRef(fw,
                 fw.io.IORegistryEntryCreateCFProperty(svc, key.get<CFStringRef>(), nullptr, 0));
  };

  int n = 0;
  while (n < capacity) {
    IOObject dev(fw, fw.io.IOIteratorNext(iter.get()));
    if (dev.get() == 0) break;
    usb_device_info& rec = devices[n];
    rec = usb_device_info{};
    rec.vendor_id =
        static_cast<int32_t>(numberValue(fw, prop(dev.get(), vendorKey).get()).value_or(0));
    rec.product_id =
        static_cast<int32_t>(numberValue(fw, prop(dev.get(), productKey).get()).value_or(0));
    CFRef name = prop(dev.get(), nameKey);
    if (!name) name = prop(dev.get(), productStringKey);
    if (name && fw.cf.CFGetTypeID(name.get()) == fw.cf.CFStringGetTypeID()) {
      // A name that does not fit leaves the record's name empty.
      if (!fw.cf.CFStringGetCString(name.get<CFStringRef>(), rec.name, sizeof rec.name,
                                    kCFStringEncodingUTF8)) {
        rec.name[0] = '\0';
      }
    }
    ++n;
  }
  return n;
}

}  // namespace

int listUSBDevices(const Frameworks& fw, usb_device_info* devices, int capacity) {
  if (missingFor(fw,
                 {"IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext",
                  "IOObjectRelease", "IORegistryEntryCreateCFProperty", "CFStringGetCString"})) {
    return 0;
  }
  if (capacity < 1 || devices == nullptr) return 0;
  // Current macOS, and every Apple-silicon Mac, publishes devices only under the host
  // family's class; the old family's is what earlier systems publish. The old one is
  // asked only when the new one gives nothing, so a device published under both is
  // counted once.
  int n = listUSBServices(fw, "IOUSBHostDevice", devices, capacity);
  if (n == 0) n = listUSBServices(fw, "IOUSBDevice", devices, capacity);
  return n;
}

}  // namespace platform::darwin
