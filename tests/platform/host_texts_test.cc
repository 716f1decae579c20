#include "platform/host_texts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The macOS build keeps its texts word for word; the linux build names its own service
// manager and no Mac.
TEST(HostTexts, EachHostsTexts) {
  struct Case {
    HostKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {HostKind::kDarwin,
       {"Motion-sensing theft guard for Apple-silicon Mac laptops",
        "Install and load the launchd service", "Unload and remove the launchd service", "this Mac",
        "desktop Mac"}},
      {HostKind::kLinux,
       {"Motion-sensing theft guard for laptops", "Install and enable the systemd service",
        "Disable and remove the systemd service", "this machine", "desktop machine"}},
  };
  for (const auto& c : cases) {
    const HostTexts& t = TextsFor(c.kind);
    EXPECT_EQ((std::vector<std::string>{t.root_help, t.install_service, t.uninstall_service,
                                        t.this_machine, t.desktop_machine}),
              c.want);
  }
}

}  // namespace
}  // namespace platform
