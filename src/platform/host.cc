#include "platform/host.h"

#include <cstdlib>

#include "base/build_os.h"
#include "platform/darwin/host.h"
#include "platform/linux/host.h"

namespace platform {

Host& Host::Default() {
  // Never destroyed: threads that outlive main may still ask.
  if constexpr (base::kBuiltForMacOS) {
    static Host* const host = new DarwinHost(darwin::DefaultFrameworks());
    return *host;
  } else {
    static Host* const host = new LinuxHost();
    return *host;
  }
}

base::Result<std::string> ProcessHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

}  // namespace platform
