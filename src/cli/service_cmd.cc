// status, install-service and uninstall-service.
#include <iostream>

#include "cli/commands.h"
#include "service/service.h"

namespace cli {

base::Status RunStatus() { return service::RunStatus(std::cout); }
base::Status RunInstallService() { return service::RunInstall(std::cout); }
base::Status RunUninstallService() { return service::RunUninstall(std::cout); }

}  // namespace cli
