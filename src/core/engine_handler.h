// The commands behind the control socket: state queries, arming, the event log, test
// events, incident acknowledgement and the configuration commands with their profiles.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/task_group.h"
#include "config/config.h"
#include "core/command.h"
#include "core/reloadable_config.h"
#include "core/types.h"

namespace core {

// The most a get_events or export_events reply may carry. Entries are read newest first
// up to the limit asked for; when their encoding would pass this, the oldest of them are
// left out so the reply holds the newest entries that fit.
inline constexpr size_t kMaxEventsReplyBytes = 16 * 1024 * 1024;

class Detector;
class Monitor;
class EventLog;
class SocketServer;

// Every field is set by the watch command before the socket server delivers the first
// command and never changes afterwards, so client tasks read them without a lock.
// Commands from different clients run at the same time; the two that change the
// configuration are serialised here.
class EngineHandler : public CommandHandler {
 public:
  Monitor* monitor = nullptr;    // none: acknowledgement answers "monitor not running"
  Detector* detector = nullptr;  // always set when commands arrive
  std::shared_ptr<ReloadableConfig<config::Config>> config;
  EventLog* event_log = nullptr;       // none when the log could not be opened
  SocketServer* socket_srv = nullptr;  // none when the server did not start
  // Fires the configured actions for an event and returns when they have finished. A
  // test event runs it as a task of `tasks` (or a task of its own when that is unset).
  std::function<void(const Event&)> fire_action;
  base::TaskGroup* tasks = nullptr;
  std::string version;
  TimePoint started_at{};
  base::Clock* clock = &base::Clock::Real();

  Response Handle(const Command& cmd) override;

 private:
  Response handleStatus();
  Response handleArming(const char* cmd);
  Response handleGetConfig();
  Response handleSetConfig(const std::optional<std::string>& data);
  Response handleApplyProfile(const std::optional<std::string>& data);
  Response handleGetEvents(const std::optional<std::string>& data);
  Response handleExportEvents(const std::optional<std::string>& data);
  Response handleTestEvent(const std::optional<std::string>& data);
  Response handleAcknowledgeIncident(const std::optional<std::string>& data);
  // Save, then reload the live record; "save failed: ..." or "reload failed: ...".
  std::optional<std::string> saveAndReload(const config::Config& c);

  std::mutex change_mu_;  // set_config and apply_profile run one at a time
};

}  // namespace core
