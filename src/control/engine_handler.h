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
#include "base/error.h"
#include "config/config.h"
#include "control/command.h"
#include "core/reloadable_config.h"
#include "core/types.h"

namespace core {
class Detector;
class Monitor;
}  // namespace core
namespace eventlog {
class EventLog;
}  // namespace eventlog

namespace control {

// The most a get_events or export_events reply may carry. Entries are read newest first
// up to the limit asked for; when their encoding would pass this, the oldest of them are
// left out so the reply holds the newest entries that fit.
inline constexpr size_t kMaxEventsReplyBytes = 16 * 1024 * 1024;

// Where an event leaves the daemon: its alarm, what the output loop shows, the
// broadcast to control clients and the event log, in that order. The daemon has one.
class EventSink {
 public:
  enum class Origin {
    kMonitor,  // a detection, shown by the output loop and broadcast as a protocol message
    kTest,     // a test_event: not shown, broadcast as the command's own record
  };
  virtual ~EventSink() = default;
  // Each step goes ahead whatever the others did; the error is the alarm's, when its task
  // could not start ("starting ... thread: ...").
  virtual base::Status Deliver(const core::Event& e, Origin origin) = 0;
};

// What the handler works on. Every part is built before the handler, and outlives it.
struct EngineHandlerDeps {
  core::Monitor* Monitor = nullptr;    // none: acknowledgement answers "monitor not running"
  core::Detector* Detector = nullptr;  // never null
  std::shared_ptr<core::ReloadableConfig<config::Config>> Config;  // never null
  // Where set_config and apply_profile save; null: the process's own ($HOME).
  const config::Store* Store = nullptr;
  eventlog::EventLog* EventLog = nullptr;  // none when the log could not be opened
  EventSink* Sink = nullptr;               // where test events go; none: they go nowhere
  std::string Version;
  base::Clock* Clock = &base::Clock::Real();  // event times, and uptime from its steady time
  // Whether the machine is held awake now, for status; empty: never.
  std::function<bool()> KeepingAwake;
};

// Commands from different clients run at the same time; the two that change the
// configuration are serialised here.
class EngineHandler : public CommandHandler {
 public:
  // Uptime counts from here.
  explicit EngineHandler(EngineHandlerDeps deps);

  Response Handle(const Command& cmd) override;
  // The reads of the event log.
  bool Slow(const Command& cmd) const override;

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

  const EngineHandlerDeps d_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex change_mu_;  // set_config and apply_profile run one at a time
};

// The synthetic event of a test trigger, or nullopt for a name outside the seven.
std::optional<core::Event> buildTestEvent(const std::string& trigger, core::TimePoint now);

}  // namespace control
