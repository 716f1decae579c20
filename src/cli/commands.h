// The handlers behind the command tree. Each returns the command's error, which the
// entry point prints as "Error: <text>" and turns into exit status 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace cli {

struct WatchOptions {
  config::Overrides overrides;  // only the flags that were given
  bool verbose = false;
  bool stdio = false;
};

base::Status RunWatch(const WatchOptions& opts);
base::Status RunSensor();
base::Status RunStatus();
base::Status RunTestAlert();
base::Status RunCalibrate(int64_t duration_s, bool apply);
base::Status RunInstallService();
base::Status RunUninstallService();
base::Status RunConfigShow();
base::Status RunConfigInit();
base::Status RunConfigSounds();
base::Status RunControl(const std::vector<std::string>& args, const std::string& data);

}  // namespace cli
