// Chooses the failed-login stream by host.
#include "platform/login_stream.h"

#ifdef __APPLE__
#include "platform/darwin/login_stream.h"
#else
#include "platform/linux/login_stream.h"
#endif

namespace platform {

LoginStream SystemLoginStream() {
#ifdef __APPLE__
  return DarwinLoginStream();
#else
  return LinuxLoginStream();
#endif
}

}  // namespace platform
