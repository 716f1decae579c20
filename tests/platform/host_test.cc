/*
 * Checks the linux and macOS hosts side by side for their fixed answers, then the macOS host alone
 * with and without frameworks. Both classes are built whatever the platform, so a build also tests
 * the other system's constants; only the default host depends on the build. With frameworks, the
 * fakes are set first and the host's answers are compared with them.
 */
#include "platform/host.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/build_os.h"
#include "platform/darwin/fixture.h"
#include "platform/darwin/host.h"
#include "platform/host_texts.h"
#include "platform/linux/host.h"

namespace platform {
namespace {

// What each host answers without asking the system, and the default being the build's.
TEST(Host, FixedAnswersOfEachHostAndTheBuildsDefault) {
  LinuxHost linux_host;
  DarwinHost darwin_host(nullptr);
  struct Case {
    Host* host;
    HostKind kind;
    const char* root_home;
    std::string_view daemon_dir;
    ServiceManager manager;
  } cases[] = {
      {&linux_host, HostKind::kLinux, "/root", kLinuxDaemonDir, ServiceManager::kSystemd},
      {&darwin_host, HostKind::kDarwin, "/var/root", kDarwinDaemonDir, ServiceManager::kLaunchd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_home);
    EXPECT_EQ(c.host->Kind(), c.kind);
    EXPECT_EQ(c.host->RootHome(), c.root_home);
    EXPECT_EQ(c.host->DaemonDir(), c.daemon_dir);
    EXPECT_EQ(c.host->ServiceManagerKind(), c.manager);
    // Compared with the effective uid, so the test holds whether or not it runs as root.
    EXPECT_EQ(c.host->IsRoot(), ::geteuid() == 0);
  }

  Host& host = Host::Default();
  EXPECT_EQ(&host, &Host::Default()) << "one host for the process";
  EXPECT_EQ(host.Kind(), base::kBuiltForMacOS ? HostKind::kDarwin : HostKind::kLinux);
  // Compares addresses: both lookups must return the same object, not equal copies.
  EXPECT_EQ(&TextsFor(host), &TextsFor(host.Kind()));
}

// A macOS host whose frameworks could not be opened cannot tell anything, and its
// reader fails when run instead of at construction.
TEST(Host, DarwinWithoutFrameworksCannotTell) {
  DarwinHost host(nullptr);
  EXPECT_EQ(host.ConsoleUser(), std::nullopt);
  // -1 means unknown and stays distinct from a plain no, so a caller cannot mistake missing
  // frameworks for an unlocked screen.
  EXPECT_EQ(host.IsScreenLocked(), -1);
  EXPECT_EQ(host.PowerSourceType(), -1);
  EXPECT_EQ(host.ClamshellState(), -1);
  usb_device_info devices[4];
  EXPECT_EQ(host.ListUSBDevices(devices, 4), 0);
  EXPECT_NE(host.NewAccelerometerReader(), nullptr);
}

// The macOS host answers each query from the frameworks it was given.
using DarwinHostTest = darwin::DarwinTest;

TEST_F(DarwinHostTest, AnswersFromItsFrameworks) {
  DarwinHost host(fw_.get());
  // The fake state is set after the host is built, so the answers below show that it is read when
  // queried, not at construction.
  fakeos::SetConsoleUser("zoe", 501, 20);
  fakeos::SetSession(fakeos::Dict{{"CGSSessionScreenIsLocked", true}});
  fakeos::SetPowerSources(true, true,
                          {fakeos::Dict{{"Power Source State", std::string("AC Power")}}});
  fakeos::SetRootEntry(true);
  fakeos::AddService("IOPMrootDomain", {{"AppleClamshellState", true}});
  fakeos::AddUSBDevice({{"idVendor", int64_t{0x05ac}}, {"idProduct", int64_t{0x8104}}});

  auto user = host.ConsoleUser();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->name, "zoe");
  EXPECT_EQ(user->uid, 501u);
  EXPECT_EQ(user->gid, 20u);
  EXPECT_EQ(host.IsScreenLocked(), 1);
  EXPECT_EQ(host.PowerSourceType(), 1);
  EXPECT_EQ(host.ClamshellState(), 1);
  usb_device_info devices[4];
  // The second argument is the room in the array, and the result is the number of entries filled.
  ASSERT_EQ(host.ListUSBDevices(devices, 4), 1);
  EXPECT_EQ(devices[0].vendor_id, 0x05ac);
  EXPECT_EQ(devices[0].product_id, 0x8104);
  darwin::ExpectBalanced();
}

}  // namespace
}  // namespace platform
