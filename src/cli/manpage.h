// The manual page korvalen(1), written in roff from the visible command tree so that it
// shows exactly the commands, flags and defaults that --help shows, and the hidden
// `__generate` command through which the build writes it and the packaged systemd unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/completion.h"

namespace cli {

// The whole page for `root` (the program's tree), dated `date` (YYYY-MM-DD) and marked
// with `version`. Every child command gets a subsection "korvalen <path>" with its
// usage, description, flags with their defaults, and positionals; -h/--help is shown
// once, for all commands. Text is escaped so that no line starts a request by accident
// and option dashes, quotes and backslashes come out as typed.
std::string ManPage(const CompletionCommand& root, std::string_view version, std::string_view date);

// `__generate manpage DATE` prints the manual page; `__generate unit PROGRAM` prints the
// systemd unit that install-service would write for the installed PROGRAM (an absolute
// path), which the package ships. Anything else is a usage error.
base::Status RunGenerate(const CompletionCommand& root, const std::vector<std::string>& args);

}  // namespace cli
