// status, install-service and uninstall-service; their flags are in app.cc.
#include <iostream>

#include "cli/commands.h"
#include "config/config.h"
#include "service/service.h"

namespace cli {

base::Status PrintStatus(bool running, std::ostream& out) {
  out << (running ? "Service: running\n" : "Service: not running\n");
  // Flushed before the configuration is loaded, so the service line is already out when Load fails
  // and its error goes back to the caller.
  out.flush();
  auto c = CommandStore().Load();
  if (!c) return std::unexpected(c.error());
  out << config::Encode(*c, 2) << "\n";
  out.flush();
  return {};
}

base::Status RunStatus() {
  return PrintStatus(service::IsRunning(service::HostSettings()), std::cout);
}
// Progress goes to standard output, while a failure comes back as the status for the caller to
// report.
base::Status RunInstallService() { return service::RunInstall(std::cout); }
base::Status RunUninstallService() { return service::RunUninstall(std::cout); }

}  // namespace cli
