/*
 * Finds USB changes by comparing two successive listings. Each poll turns the host's records into
 * devices, indexes them by vendor and product id, and compares the keys with those of the previous
 * poll. Keys new to the map are connections and keys gone from it are disconnections, unless the
 * known list names them. The map then becomes the baseline for the next poll.
 */
#include "core/trigger_usb.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace core {

namespace {

// Pads to at least four lowercase digits and never cuts: 0x5ac gives "05ac", 0x12345 gives
// "12345". Known devices are matched against these strings exactly, so a change of format would
// stop existing entries from matching.
std::string hex4(int32_t v) { return fmt::format("{:04x}", v); }

Event usbEvent(TimePoint now, const char* type, const char* severity, const usbDeviceID& d) {
  return Event{.Timestamp = now,
               .Type = type,
               .Amplitude = 0,
               .Severity = severity,
               .Details = std::map<std::string, std::string>{{"device_name", d.Name},
                                                             {"vendor_id", hex4(d.VendorID)},
                                                             {"product_id", hex4(d.ProductID)}}};
}

}  // namespace

std::string usbDeviceID::key() const { return hex4(VendorID) + ":" + hex4(ProductID); }

std::vector<usbDeviceID> listUSB(platform::Host& host) {
  std::vector<platform::usb_device_info> records(kUSBListCapacity);
  // A negative count is raised to 0 below, so it reads as an empty listing.
  int n = host.ListUSBDevices(records.data(), kUSBListCapacity);
  // A listing that claims more than it was given room for is held to the capacity.
  n = std::clamp(n, 0, kUSBListCapacity);
  std::vector<usbDeviceID> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto& r = records[static_cast<size_t>(i)];
    // Bounded by the field, in case the platform left the name without its NUL.
    out.push_back(usbDeviceID{.VendorID = r.vendor_id,
                              .ProductID = r.product_id,
                              .Name = std::string(r.name, ::strnlen(r.name, sizeof r.name))});
  }
  return out;
}

// With two identical devices attached the map has one entry, so unplugging one of them changes no
// key and emits nothing; only the last one leaving does.
std::map<std::string, usbDeviceID> makeUSBSet(const std::vector<usbDeviceID>& devices) {
  std::map<std::string, usbDeviceID> set;
  for (const auto& d : devices) set.insert_or_assign(d.key(), d);
  return set;
}

USBTrigger::USBTrigger(platform::Host& host, KnownDevicesFunc knownDevices, base::Clock& clock)
    : host_(host), known_devices_func_(std::move(knownDevices)), clock_(clock) {}

std::set<std::string> USBTrigger::knownDevices() const {
  return known_devices_func_ ? known_devices_func_() : std::set<std::string>{};
}

base::Status USBTrigger::Start(std::stop_token st, EmitFunc emit) {
  // Devices already attached at the start form the baseline and are not reported.
  const std::vector<usbDeviceID> first = listUSB(host_);
  base::log::Info("usb trigger started", {{"devices", first.size()}});
  std::map<std::string, usbDeviceID> previous = makeUSBSet(first);
  while (clock_.Sleep(kHardwarePollInterval, st)) {
    const TimePoint now = clock_.Now();
    std::map<std::string, usbDeviceID> current = makeUSBSet(listUSB(host_));
    // Asked once per poll, so both loops below apply the same list.
    const std::set<std::string> known = knownDevices();
    for (const auto& [key, device] : current) {
      // Known devices are still kept in `previous`, so dropping one from the list while it is
      // attached does not report it as newly connected.
      if (previous.contains(key) || known.contains(key)) continue;
      base::log::Info("usb device connected", {{"name", device.Name}, {"key", key}});
      if (emit) emit(usbEvent(now, "usb_connect", "moderate", device));
    }
    for (const auto& [key, device] : previous) {
      // The device comes from the old map, the only one that still has its name and ids.
      if (current.contains(key) || known.contains(key)) continue;
      base::log::Info("usb device disconnected", {{"name", device.Name}, {"key", key}});
      if (emit) emit(usbEvent(now, "usb_disconnect", "low", device));
    }
    // Must follow both loops, which need the old map: from {A, B} to {B, C} they report C
    // connected, then A disconnected.
    previous = std::move(current);
  }
  return {};
}

}  // namespace core
