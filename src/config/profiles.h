// Changes to a whole configuration record at once: the named profiles, the record with
// every field at its zero value, and the merge of a JSON patch into a record's JSON form.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"

namespace config {

// Applies a named profile's eight values; false for an unknown name.
bool applyProfile(Config& c, const std::string& name);

// A record with every field at its zero value (false, 0, "", absent).
Config ZeroConfig();

// Merges `patch` into `target` in place: objects merge key by key, anything else
// replaces (a list as a whole, null included).
void deepMerge(nlohmann::json& target, const nlohmann::json& patch);

}  // namespace config
