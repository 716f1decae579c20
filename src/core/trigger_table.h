// Every trigger of the guard, described once: its name (which is also its key in the
// status reply and the name its source runs under), its switch in the configuration, the
// test events a control client may ask for in its name, and how its source is built
// from the host. The daemon, the command handler and the status reply all read this
// table, so a new trigger is one entry here beside its source.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "core/reloadable_config.h"
#include "core/trigger_source.h"
#include "core/types.h"
#include "platform/host.h"

namespace core {

using LiveConfig = std::shared_ptr<ReloadableConfig<config::Config>>;

// A test event a trigger answers for: its event type, severity, amplitude and details
// beside "test": "true".
struct TestEventTemplate {
  std::string_view Type;
  std::string_view Severity;
  double Amplitude = 0;
  std::span<const std::pair<std::string_view, std::string_view>> Details = {};
};

struct TriggerInfo {
  std::string_view Name;
  // Whether the configuration switches it on.
  bool (*SwitchedOn)(const config::Config&);
  // Whether it holds back while the screen is unlocked (null: never).
  bool (*OnlyWhenLocked)(const config::Config&) = nullptr;
  std::span<const TestEventTemplate> TestEvents;
  // Its source, polling `host`; `live` is the live configuration. Null for motion, whose
  // source is the arming detector.
  std::unique_ptr<TriggerSource> (*MakeSource)(platform::Host& host,
                                               const LiveConfig& live) = nullptr;
};

// Every trigger, in ascending order of name (the status reply's key order).
std::span<const TriggerInfo> Triggers();
// The trigger named `name`, or null.
const TriggerInfo* FindTrigger(std::string_view name);

// The test event of type `type` at `now` ("test": "true" among its details); nullopt for
// a type no trigger answers for.
std::optional<Event> BuildTestEvent(std::string_view type, TimePoint now);

}  // namespace core
