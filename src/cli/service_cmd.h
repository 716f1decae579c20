// status, install-service and uninstall-service; installing and asking the service
// manager are the service module's.
#pragma once

#include <ostream>

#include "base/error.h"

namespace cli {

// `status`: "Service: running" or "Service: not running" as `running` says, then the
// loaded configuration as indented JSON. A configuration that does not load is the
// error, after the first line.
base::Status PrintStatus(bool running, std::ostream& out);

}  // namespace cli
