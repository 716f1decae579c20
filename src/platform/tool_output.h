// Short helper programs that answer on standard output (pactl, osascript), run with a
// time limit so that a sound server that hangs never holds up the alarm's clean-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace platform {

// Runs program (from PATH) with args as `opts` describes, its standard streams replaced
// (no input, output and error captured), and returns what it wrote to standard output.
// Errors, each prefixed with `what`: the start failure; the exit error followed by the
// last line it wrote to standard error, if any ("pactl get-sink-mute: exit status 1:
// Connection failure"); "did not end within N ms" when it runs past `limit` (it is
// killed and reaped).
base::Result<std::string> ToolOutput(std::string_view what, std::string_view program,
                                     const std::vector<std::string>& args, base::SpawnOptions opts,
                                     std::chrono::milliseconds limit);

}  // namespace platform
