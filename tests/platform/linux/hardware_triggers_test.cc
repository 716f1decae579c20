// The power, lid and USB triggers on the linux host, with a fake sysfs and procfs
// tree changed between polls the way the hardware would change it.
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "core/trigger_lid.h"
#include "core/trigger_power.h"
#include "core/trigger_usb.h"
#include "platform/linux/host.h"
#include "support/test_util.h"
#include "support/trigger_runner.h"

namespace platform {
namespace {

using testutil::WriteFile;

// Takes each trigger through the same three polls: nothing changed, changed, changed back. The
// triggers share one host and one tree, and each `change_back` restores the starting state for the
// next step.
TEST(HardwareTriggers, ChangesInTheTreeAreEmittedWithinOnePoll) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  testutil::TempDir root;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", root.path());
  const std::string online = root.Join("sys/class/power_supply/AC/online");
  const std::string lid = root.Join("proc/acpi/button/lid/LID0/state");
  const std::string usb = root.Join("sys/bus/usb/devices");
  WriteFile(root.Join("sys/class/power_supply/AC/type"), "Mains\n");
  WriteFile(online, "1\n");
  WriteFile(root.Join("sys/class/power_supply/BAT0/type"), "Battery\n");
  WriteFile(lid, "state:      open\n");
  // This device is present from the start, so it belongs to the USB trigger's first listing and
  // must not be reported as connected.
  WriteFile(usb + "/usb1/idVendor", "1d6b\n");
  WriteFile(usb + "/usb1/idProduct", "0002\n");

  LinuxHost host;
  // The lambdas in the table capture the paths and the host by reference, so the steps must not
  // outlive this test's locals. `make` takes the clock as an argument because each trigger gets a
  // new one.
  struct Step {
    std::function<std::unique_ptr<core::TriggerSource>(base::Clock&)> make;
    std::function<void()> change, change_back;
    std::string type, type_back;  // empty: nothing emitted
  };
  const Step steps[] = {
      {[&](base::Clock& c) { return std::make_unique<core::PowerTrigger>(host, c); },
       [&] { WriteFile(online, "0\n"); }, [&] { WriteFile(online, "1\n"); }, "power_disconnect",
       ""},
      {[&](base::Clock& c) { return std::make_unique<core::LidTrigger>(host, c); },
       [&] { WriteFile(lid, "state:      closed\n"); },
       [&] { WriteFile(lid, "state:      open\n"); }, "lid_close", "lid_open"},
      {[&](base::Clock& c) { return std::make_unique<core::USBTrigger>(host, nullptr, c); },
       [&] {
         WriteFile(usb + "/1-2/idVendor", "046d\n");
         WriteFile(usb + "/1-2/idProduct", "c52b\n");
         WriteFile(usb + "/1-2/product", "USB Receiver\n");
       },
       [&] { std::filesystem::remove_all(usb + "/1-2"); }, "usb_connect", "usb_disconnect"},
  };
  for (const Step& s : steps) {
    // Declared before the trigger and the runner, which both use it, so it is destroyed after
    // them.
    base::FakeClock clock;
    auto trigger = s.make(clock);
    SCOPED_TRACE(trigger->Name());
    testutil::TriggerRunner run(clock);
    run.Start(*trigger);
    // This poll shows that the state found at the start is not itself reported as an event.
    ASSERT_TRUE(run.Poll());  // nothing changed
    EXPECT_TRUE(run.Events().empty());

    s.change();
    ASSERT_TRUE(run.Poll());
    ASSERT_EQ(run.Events().size(), 1u);
    EXPECT_EQ(run.Events()[0].Type, s.type);

    s.change_back();
    ASSERT_TRUE(run.Poll());
    run.Stop();
    std::vector<core::Event> events = run.Events();
    // The list is cumulative, so a reported return makes two events in total. Restoring mains
    // power reports nothing, and the count stays at one.
    ASSERT_EQ(events.size(), s.type_back.empty() ? 1u : 2u);
    if (!s.type_back.empty()) {
      EXPECT_EQ(events[1].Type, s.type_back);
    }
  }
}

TEST(HardwareTriggers, AddedUSBDeviceCarriesItsSysfsIdentity) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  testutil::TempDir root;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", root.path());
  const std::string dev = root.Join("sys/bus/usb/devices/3-1");
  base::FakeClock clock;
  LinuxHost host;
  core::USBTrigger trigger(host, nullptr, clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  // Without this wait the device could already be part of the first listing, and no connect event
  // would follow.
  ASSERT_TRUE(run.AwaitSleep(1));  // the first listing, of an empty bus, is done
  WriteFile(dev + "/idVendor", "0781\n");
  WriteFile(dev + "/idProduct", "5581\n");
  ASSERT_TRUE(run.Poll());
  run.Stop();
  ASSERT_EQ(run.Events().size(), 1u);
  // The ids stay text, with the leading zero kept and the newline stripped. No `product` file was
  // written, so `device_name` is present but empty.
  EXPECT_EQ(run.Events()[0].Details,
            (std::map<std::string, std::string>{
                {"device_name", ""}, {"vendor_id", "0781"}, {"product_id", "5581"}}));
}

}  // namespace
}  // namespace platform
