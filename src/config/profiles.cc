/*
 * Edits whole configuration records in memory, taking a profile's values from a fixed table and
 * giving a partial JSON patch its two steps: a merge into the encoded record, and a zero record to
 * decode the result over.
 */
#include "config/profiles.h"

#include <nlohmann/json.hpp>

namespace config {
namespace {

struct ProfileValues {
  const char* name;
  double sensitivity;
  int64_t cooldown_ms;
  bool motion, power, lid, usb, login_audit;
};

constexpr ProfileValues kProfiles[] = {
    {"default", 0.05, 2000, true, true, true, true, false},
    {"tranquil", 0.15, 3000, true, true, true, false, false},
    {"travel", 0.03, 2000, true, true, true, true, true},
    {"paranoid", 0.02, 1000, true, true, true, true, true},
};

}  // namespace

bool applyProfile(Config& c, const std::string& name) {
  for (const auto& p : kProfiles) {
    if (name != p.name) continue;
    c.Sensitivity = p.sensitivity;
    c.CooldownMs = p.cooldown_ms;
    c.Triggers.Motion.Enabled = p.motion;
    c.Triggers.Power.Enabled = p.power;
    c.Triggers.Lid.Enabled = p.lid;
    c.Triggers.USB.Enabled = p.usb;
    c.Triggers.LoginAudit.Enabled = p.login_audit;
    c.Profile = name;
    return true;
  }
  return false;
}

Config ZeroConfig() {
  // Fields not assigned below, such as the sound volume of 100, keep their declared defaults,
  // because the encoded form leaves them out at those values.
  Config c;
  c.Sensitivity = 0;
  c.OnlyWhenLocked = false;
  c.CooldownMs = 0;
  c.Profile.clear();
  c.Actions.Ntfy.Server.clear();
  c.Triggers = {{false}, {false}, {false, false}, {false, std::nullopt}, {false}};
  c.Capture = {false, false, false};
  c.Incident = {false, 0, false};
  return c;
}

void deepMerge(nlohmann::json& target, const nlohmann::json& patch) {
  for (const auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    // Recursion needs an object on both sides: {"actions":{"sound":{"volume_percent":50}}} changes
    // the volume and keeps the other sound settings.
    if (it != target.end() && it->is_object() && value.is_object()) {
      deepMerge(*it, value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace config
