// test-alert and config sounds: the two commands that work on the actions and sounds
// alone.
#pragma once

#include <ostream>
#include <stop_token>

#include "base/error.h"
#include "config/config.h"

namespace cli {

// test-alert: fires the actions built from cfg once, one after another, with a test
// motion event (amplitude 0.5, severity "moderate"), printing
//   Firing 1 action(s)...
//     sound... OK            (or "FAILED: <error>")
// or, with no actions, "No actions configured. Run 'korvalen config init' to create a
// config file.". A failing action does not fail the command. Nothing is logged to the
// event log and nothing reaches a running daemon. `stop` kills a playing sound; the
// command line passes a token that is never raised.
base::Status RunTestAlert(std::stop_token stop, const config::Config& cfg, std::ostream& out);

// The same after config::Load(), whose error it returns.
base::Status RunTestAlert(std::stop_token stop, std::ostream& out);

// config sounds: lists the embedded sounds and where their names are used. Cannot fail.
void ListSounds(std::ostream& out);

}  // namespace cli
