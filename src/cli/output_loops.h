// The two output loops of `watch`: the terminal loop (log records and an optional live
// readings line) and the JSON-lines loop of `--stdio`. Both read every queue of the
// monitor and the arming detector. For each event the alarm actions start first, then
// the event is shown, persisted to the event log and broadcast to control clients, none
// of which waits on a slow client.
#pragma once

#include <stop_token>

#include "actions/action_holder.h"
#include "base/error.h"
#include "base/task_group.h"
#include "config/config.h"

namespace core {
class Monitor;
class EventLog;
class SocketServer;
}  // namespace core

namespace cli {

struct LoopInputs {
  std::stop_source stop;  // the daemon's stop signal; the stdio loop raises it when
                          // standard output goes away
  core::Monitor* monitor = nullptr;
  actions::actionHolder* actions = nullptr;
  bool verbose = false;
  base::TaskGroup* tasks = nullptr;      // in-flight action tasks
  core::EventLog* event_log = nullptr;   // may be null
  core::SocketServer* server = nullptr;  // may be null
  config::Config effective;
  int stdout_fd = 1;
  int stderr_fd = 2;  // where log records go while a live line shares the terminal
};

// Returns nothing on the stop signal and "detector: ..." when the arming detector
// reports an error.
base::Status runHumanLoop(const LoopInputs& in);
base::Status runStdioLoop(const LoopInputs& in);

}  // namespace cli
