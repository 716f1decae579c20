/*
 * Holds the static table that ties a trigger's name to its configuration switch, its test events
 * and the function that builds its source. Lookups scan the table from the front and hand out
 * pointers or spans into it, which stay valid for the whole run. Building a source only constructs
 * it; polling begins when the caller runs its Start. Test events are made from the templates
 * alone, without a source or the host.
 */
#include "core/trigger_table.h"

#include <algorithm>
#include <set>

#include "core/trigger_lid.h"
#include "core/trigger_login_audit.h"
#include "core/trigger_power.h"
#include "core/trigger_usb.h"

namespace core {
namespace {

using Detail = std::pair<std::string_view, std::string_view>;

constexpr TestEventTemplate kLidTests[] = {{"lid_open", "moderate"}, {"lid_close", "moderate"}};
// The templates hold spans and string views, not copies, so the detail arrays need static storage
// like the table that refers to them.
constexpr Detail kTestUser[] = {{"user", "test_user"}};
constexpr TestEventTemplate kLoginTests[] = {{"login_failed", "high", 0, kTestUser}};
constexpr TestEventTemplate kMotionTests[] = {{"motion", "moderate", 0.42}};
constexpr TestEventTemplate kPowerTests[] = {{"power_disconnect", "high"}};
constexpr Detail kTestDevice[] = {
    {"device_name", "Test USB Device"}, {"vendor_id", "0x0000"}, {"product_id", "0x0000"}};
constexpr Detail kTestDeviceName[] = {{"device_name", "Test USB Device"}};
constexpr TestEventTemplate kUSBTests[] = {{"usb_connect", "moderate", 0, kTestDevice},
                                           {"usb_disconnect", "low", 0, kTestDeviceName}};

// Nothing sorts this array: the ascending order of names promised by Triggers() is the order
// written here. A function left out stays null, so callers test MakeSource and OnlyWhenLocked
// before calling them; motion has no MakeSource, and only lid sets OnlyWhenLocked.
const TriggerInfo kTriggers[] = {
    {.Name = "lid",
     .SwitchedOn = [](const config::Config& c) { return c.Triggers.Lid.Enabled; },
     .OnlyWhenLocked = [](const config::Config& c) { return c.Triggers.Lid.OnlyWhenLocked; },
     .TestEvents = kLidTests,
     .MakeSource = [](platform::Host& host, const LiveConfig&) -> std::unique_ptr<TriggerSource> {
       return std::make_unique<LidTrigger>(host);
     }},
    {.Name = "login_audit",
     .SwitchedOn = [](const config::Config& c) { return c.Triggers.LoginAudit.Enabled; },
     .TestEvents = kLoginTests,
     .MakeSource = [](platform::Host& host, const LiveConfig&) -> std::unique_ptr<TriggerSource> {
       return std::make_unique<LoginAuditTrigger>(host);
     }},
    {.Name = "motion",
     .SwitchedOn = [](const config::Config& c) { return c.Triggers.Motion.Enabled; },
     .TestEvents = kMotionTests},
    {.Name = "power",
     .SwitchedOn = [](const config::Config& c) { return c.Triggers.Power.Enabled; },
     .TestEvents = kPowerTests,
     .MakeSource = [](platform::Host& host, const LiveConfig&) -> std::unique_ptr<TriggerSource> {
       return std::make_unique<PowerTrigger>(host);
     }},
    {.Name = "usb",
     .SwitchedOn = [](const config::Config& c) { return c.Triggers.USB.Enabled; },
     .TestEvents = kUSBTests,
     .MakeSource = [](platform::Host& host,
                      const LiveConfig& live) -> std::unique_ptr<TriggerSource> {
       // Asked anew on every poll, so a change of the list applies at once.
       auto known = [live] {
         // The lambda owns a copy of the shared pointer, so the live configuration lasts as long
         // as the trigger that calls it. An absent list gives an empty set, which exempts no
         // device.
         auto list = live->Get().Triggers.USB.KnownDevices;
         return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>{};
       };
       return std::make_unique<USBTrigger>(host, known);
     }},
};

}  // namespace

std::span<const TriggerInfo> Triggers() { return kTriggers; }

const TriggerInfo* FindTrigger(std::string_view name) {
  auto it = std::find_if(std::begin(kTriggers), std::end(kTriggers),
                         [&](const TriggerInfo& t) { return t.Name == name; });
  return it == std::end(kTriggers) ? nullptr : &*it;
}

// The first template with the exact type wins. For "usb_disconnect" the scan passes four entries
// and the first usb template, then yields severity "low" with "device_name" and "test" as details.
std::optional<Event> BuildTestEvent(std::string_view type, TimePoint now) {
  for (const TriggerInfo& t : kTriggers) {
    for (const TestEventTemplate& tmpl : t.TestEvents) {
      if (tmpl.Type != type) continue;
      Event e{now, std::string(type), tmpl.Amplitude, std::string(tmpl.Severity),
              std::map<std::string, std::string>{{"test", "true"}}};
      // Details was filled just above, so it can be dereferenced. emplace keeps a key that is
      // already there, so no template can replace the "test" mark.
      for (const auto& [k, v] : tmpl.Details) e.Details->emplace(k, v);
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace core
