// The USB trigger: "usb_connect" (severity "moderate") and "usb_disconnect" (severity
// "low") when a kind of device appears or disappears, except the kinds the user has
// listed as known.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/trigger_source.h"
#include "platform/host.h"

namespace core {

// The keys of devices never reported. Called from the trigger's task on every poll, so
// it must be safe to call while the configuration is reloaded.
using KnownDevicesFunc = std::function<std::set<std::string>()>;

// The most devices one poll looks at; any beyond are not seen.
inline constexpr int kUSBListCapacity = 64;

struct usbDeviceID {
  int32_t VendorID = 0;
  int32_t ProductID = 0;
  std::string Name;

  // "%04x:%04x" of vendor and product id, e.g. "05ac:8104". It names a kind of device:
  // two identical devices share one key.
  std::string key() const;
};

// One listing of at most kUSBListCapacity devices, in the host's order.
std::vector<usbDeviceID> listUSB(platform::Host& host);

// The devices by key; a later device with the same key replaces an earlier one.
std::map<std::string, usbDeviceID> makeUSBSet(const std::vector<usbDeviceID>& devices);

class USBTrigger : public TriggerSource {
 public:
  // Polls host.ListUSBDevices(); `host` and `clock` must outlive the trigger.
  explicit USBTrigger(platform::Host& host, KnownDevicesFunc knownDevices = {},
                      base::Clock& clock = base::Clock::Real());

  std::string Name() const override { return "usb"; }

  // Polls every 2 seconds until stop; never returns an error. Within one poll every
  // connection is emitted before any disconnection. A failed listing reads as every
  // device removed, and the next good one reports them attached again.
  base::Status Start(std::stop_token st, EmitFunc emit) override;

  // The known-devices function's answer, or an empty set when there is none.
  std::set<std::string> knownDevices() const;

 private:
  platform::Host& host_;
  KnownDevicesFunc known_devices_func_;
  base::Clock& clock_;
};

}  // namespace core
