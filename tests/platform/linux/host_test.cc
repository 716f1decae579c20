/*
 * Checks what LinuxHost and LinuxActiveSession report when the system files they read are replaced
 * by a small tree in a temporary directory. Each test writes the files, points KORVALEN_SYSROOT at
 * the directory, and only then makes the call, so tree and variable must both be in place first
 * and outlive it. Tables of cases cover power, lid and seat parsing, where -1 or nullopt stands
 * for an answer the files cannot give. The console watch is the one test with a second thread, and
 * it joins that thread before reading its result.
 */
#include "platform/linux/host.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace platform {
namespace {

using Files = std::map<std::string, std::string>;  // path under the root -> contents

// A fresh fake root holding `files`, with KORVALEN_SYSROOT pointing at it.
class FakeRoot {
 public:
  // The variable is set in the initializer list and the files are written in the body, so a host
  // must be used only after the constructor returns.
  explicit FakeRoot(const Files& files) : env_("KORVALEN_SYSROOT", dir_.path()) {
    for (const auto& [path, data] : files) testutil::WriteFile(dir_.Join(path), data);
  }
  std::string Join(std::string_view rel) const { return dir_.Join(rel); }

 private:
  // Must stay declared before env_: members are built in declaration order, and env_ takes its
  // value from dir_.path(). Destruction runs the other way, so env_ goes before the directory
  // does.
  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

// A plain pointer, so each use wraps it in std::string before appending; adding two C strings
// would not compile.
constexpr const char* kPS = "sys/class/power_supply/";

TEST(LinuxPowerSourceType, AnswersFromTheSupplyClass) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  struct Case {
    const char* name;
    Files files;
    // 1 means some supply is online, and a nonzero state such as 2 counts too. 0 means none is
    // online but a battery or a readable offline supply was found. -1 means nothing decided it:
    // mains whose state is missing or is not a number gives no answer rather than "offline".
    int want;
  } cases[] = {
      {"nothing", {}, -1},
      {"mains online",
       {{std::string(kPS) + "AC/type", "Mains\n"}, {std::string(kPS) + "AC/online", "1\n"}},
       1},
      {"usb-c programmable",
       {{std::string(kPS) + "ucsi/type", "USB_PD\n"}, {std::string(kPS) + "ucsi/online", "2\n"}},
       1},
      {"mains offline with battery",
       {{std::string(kPS) + "AC/type", "Mains\n"},
        {std::string(kPS) + "AC/online", "0\n"},
        {std::string(kPS) + "BAT0/type", "Battery\n"}},
       0},
      {"battery only", {{std::string(kPS) + "BAT0/type", "Battery\n"}}, 0},
      {"usb offline only",
       {{std::string(kPS) + "usb/type", "USB\n"}, {std::string(kPS) + "usb/online", "0\n"}},
       0},
      {"one of two supplies online",
       {{std::string(kPS) + "AC/type", "Mains\n"},
        {std::string(kPS) + "AC/online", "0\n"},
        {std::string(kPS) + "usb/type", "USB_C\n"},
        {std::string(kPS) + "usb/online", "1\n"}},
       1},
      {"mains without a readable state", {{std::string(kPS) + "AC/type", "Mains\n"}}, -1},
      {"mains with garbage state",
       {{std::string(kPS) + "AC/type", "Mains\n"}, {std::string(kPS) + "AC/online", "yes\n"}},
       -1},
      {"other kinds only", {{std::string(kPS) + "hid/type", "UPS\n"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root(c.files);
    EXPECT_EQ(LinuxHost().PowerSourceType(), c.want);
  }
}

// Expects 0 for open, 1 for closed and -1 when there is no lid or its state is neither word. A lid
// directory without a state file is passed over, so LID1 answers when LID0 holds only another
// file.
TEST(LinuxClamshellState, ReadsTheFirstLidInNameOrder) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  constexpr const char* kLid = "proc/acpi/button/lid/";
  struct Case {
    const char* name;
    Files files;
    int want;
  } cases[] = {
      {"no lid", {}, -1},
      {"open", {{std::string(kLid) + "LID0/state", "state:      open\n"}}, 0},
      {"closed", {{std::string(kLid) + "LID0/state", "state:      closed\n"}}, 1},
      {"unsupported", {{std::string(kLid) + "LID0/state", "state:      unsupported\n"}}, -1},
      {"first of two",
       {{std::string(kLid) + "LID1/state", "state:      closed\n"},
        {std::string(kLid) + "LID0/state", "state:      open\n"}},
       0},
      {"first with a state file",
       {{std::string(kLid) + "LID0/other", "x"},
        {std::string(kLid) + "LID1/state", "state:      closed\n"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root(c.files);
    EXPECT_EQ(LinuxHost().ClamshellState(), c.want);
  }
}

// Both views are turned into strings because std::string has no operator+ that takes a
// string_view.
std::string Dev(std::string_view name, std::string_view file) {
  return "sys/bus/usb/devices/" + std::string(name) + "/" + std::string(file);
}

TEST(LinuxListUSBDevices, ListsDevicesInNameOrderSkippingInterfacesAndBadIDs) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  // Name order is byte order, not numeric: "1-10" comes before "1-2" because '1' sorts below '2'
  // at the third character, and "usb1" comes last. The other rows check that uppercase hex is
  // accepted and that blanks around a product name are trimmed.
  FakeRoot root({
      {Dev("usb1", "idVendor"), "1d6b\n"},
      {Dev("usb1", "idProduct"), "0002\n"},
      {Dev("usb1", "product"), "xHCI Host Controller\n"},
      {Dev("1-2", "idVendor"), "046D\n"},
      {Dev("1-2", "idProduct"), "c52b\n"},
      {Dev("1-2", "product"), "  USB Receiver \n"},
      {Dev("1-10", "idVendor"), "0781\n"},
      {Dev("1-10", "idProduct"), "5581\n"},    // no product file: empty name
      {Dev("1-2:1.0", "idVendor"), "046d\n"},  // an interface, not a device
      {Dev("1-2:1.0", "idProduct"), "c52b\n"},
      {Dev("1-3", "idVendor"), "046d\n"},  // no product id
      {Dev("1-4", "idVendor"), "zz\n"},    // not hexadecimal
      {Dev("1-4", "idProduct"), "0001\n"},
  });
  usb_device_info devices[8];
  ASSERT_EQ(LinuxHost().ListUSBDevices(devices, 8), 3);
  EXPECT_EQ(devices[0].vendor_id, 0x0781);
  EXPECT_EQ(devices[0].product_id, 0x5581);
  EXPECT_STREQ(devices[0].name, "");
  EXPECT_EQ(devices[1].vendor_id, 0x046d);
  EXPECT_EQ(devices[1].product_id, 0xc52b);
  EXPECT_STREQ(devices[1].name, "USB Receiver");
  EXPECT_EQ(devices[2].vendor_id, 0x1d6b);
  EXPECT_STREQ(devices[2].name, "xHCI Host Controller");

  // A zero capacity or a null buffer yields a count of 0, even though three devices are there to
  // list.
  EXPECT_EQ(LinuxHost().ListUSBDevices(devices, 0), 0);
  EXPECT_EQ(LinuxHost().ListUSBDevices(nullptr, 8), 0);
}

TEST(LinuxListUSBDevices, FillsNoMoreThanTheCapacity) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  Files files;
  for (int i = 0; i < 70; ++i) {
    char name[16];
    // Zero padding makes name order match the loop: without it "1-10" would sort before "1-2" and
    // the last entry checked below would be another device.
    std::snprintf(name, sizeof name, "1-%02d", i);
    files[Dev(name, "idVendor")] = "abcd";
    // The decimal digits are read back as hexadecimal, so i = 63 writes "1063" and is expected as
    // 0x1063, not 1063.
    files[Dev(name, "idProduct")] = std::to_string(1000 + i);  // hex text
  }
  FakeRoot root(files);
  std::vector<usb_device_info> devices(64);
  ASSERT_EQ(LinuxHost().ListUSBDevices(devices.data(), 64), 64);
  EXPECT_EQ(devices[0].product_id, 0x1000);
  EXPECT_EQ(devices[63].product_id, 0x1063);
}

TEST(LinuxListUSBDevices, CutsALongNameAtACharacterBoundary) {
  SKIP_ON_MACOS("a fake sysfs/procfs tree read by the linux backend");
  // 254 ASCII bytes and then a two-byte character that would straddle the last byte.
  const std::string name = std::string(254, 'a') + "\xc3\xa9" + "tail";
  FakeRoot root({{Dev("1-1", "idVendor"), "0001"},
                 {Dev("1-1", "idProduct"), "0002"},
                 {Dev("1-1", "product"), name}});
  usb_device_info d;
  ASSERT_EQ(LinuxHost().ListUSBDevices(&d, 1), 1);
  // Cutting by bytes alone would keep 0xc3 without its 0xa9 and leave invalid UTF-8. The whole
  // character is dropped, and nothing of "tail" may move up into its place.
  EXPECT_EQ(std::string(d.name), std::string(254, 'a'));
}

// logind replaces seat0 by renaming a new file over it when the active session changes;
// the watch tells of each such change and ends on stop.
TEST(LinuxWatchConsole, TellsOfEachRewriteOfTheSeatsAndEndsOnStop) {
  SKIP_ON_MACOS("inotify on a fake logind tree read by the linux backend");
  FakeRoot root(Files{{"run/systemd/seats/seat0", "ACTIVE=c1\nACTIVE_UID=1000\n"}});
  std::atomic<int> changes{0};
  // Takes the return value of WatchConsole on the watcher thread, so it tells the outcome only
  // after the join.
  std::atomic<bool> watching{true};
  std::stop_source stop;
  // The thread captures locals by reference and must be joined before they go; destroying a
  // joinable std::thread ends the process. The checks up to the join are therefore EXPECTs, which
  // do not leave the test early.
  std::thread watcher(
      [&] { watching = LinuxHost().WatchConsole(stop.get_token(), [&] { ++changes; }); });
  // The watch is in place once a write shows: keep rewriting until one does.
  const std::string seat = root.Join("run/systemd/seats/seat0");
  const std::string fresh = root.Join("run/systemd/seats/.#seat0new");
  // Writes beside the seat file and renames over it, so a reader sees the old text or the new,
  // never a half-written file. The ASSERT inside returns from this lambda only, not from the test.
  auto rewrite = [&](const char* text) {
    testutil::WriteFile(fresh, text);
    ASSERT_EQ(std::rename(fresh.c_str(), seat.c_str()), 0);
  };
  // inotify reports only what happens after the watch is added, so a single early rewrite could go
  // unseen and the wait would run out.
  EXPECT_TRUE(testutil::WaitFor([&] {
    rewrite("ACTIVE=c2\nACTIVE_UID=120\n");
    return changes > 0;
  }));
  // The number of rewrites above is not fixed, so the next check looks for growth past this value
  // instead of an exact count.
  const int before = changes;
  rewrite("ACTIVE=c1\nACTIVE_UID=1000\n");
  EXPECT_TRUE(testutil::WaitFor([&] { return changes > before; }));
  stop.request_stop();
  watcher.join();
  EXPECT_TRUE(watching);

  // No logind: nothing to watch, and the caller polls instead.
  FakeRoot bare(Files{});
  // A default stop_token can never be asked to stop, so this call has to return by itself; if it
  // waited, the test would hang.
  EXPECT_FALSE(LinuxHost().WatchConsole(std::stop_token(), [] {}));
}

TEST(LinuxScreenLock, ActiveSessionFromSeatFile) {
  SKIP_ON_MACOS("a fake systemd seat tree");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no seat0 file
    // The key must match up to its '=': "ACTIVE_UID=1000" shares the prefix but is not the
    // session. An empty value counts as no session, and trailing blanks and a carriage return are
    // removed.
    std::optional<std::string> want;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"logind's layout",
       "# This is private data. Do not parse.\nIS_SEAT0=1\nCAN_MULTI_SESSION=1\n"
       "CAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 c1\n"
       "UIDS=1000 120\n",
       "2"},
      {"uid key first is not the session", "ACTIVE_UID=1000\nACTIVE=c7\n", "c7"},
      {"no active session", "IS_SEAT0=1\nACTIVE_UID=1000\nSESSIONS=\n", std::nullopt},
      {"empty value", "ACTIVE=\n", std::nullopt},
      {"trailing blanks and CR", "ACTIVE=3 \r\n", "3"},
      {"no final newline", "ACTIVE=12", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    testutil::ScopedEnv env("KORVALEN_SYSROOT", root.path());
    // With nullopt even the seats directory is absent, while an empty string would still create a
    // file.
    if (c.file) {
      testutil::MakeDirs(root.Join("run/systemd/seats"));
      testutil::WriteFile(root.Join("run/systemd/seats/seat0"), *c.file);
    }
    EXPECT_EQ(LinuxActiveSession(), c.want);
  }
}

TEST(LinuxScreenLock, CannotTellWithoutSessionOrBus) {
  SKIP_ON_MACOS("a fake systemd seat tree");
  testutil::TempDir root;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", root.path());
  // No bus here: the query must fail cleanly, not hang or crash.
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.Join("no-bus"));
  EXPECT_EQ(LinuxHost().IsScreenLocked(), -1);  // no seat0 file

  testutil::MakeDirs(root.Join("run/systemd/seats"));
  // Now a session is named, so the answer no longer hinges on a missing seat file. The id holds
  // dots, slashes and a space, which a D-Bus object path element does not allow as they are, and
  // the result must still be -1.
  testutil::WriteFile(root.Join("run/systemd/seats/seat0"), "ACTIVE=../../odd id\n");
  EXPECT_EQ(LinuxHost().IsScreenLocked(), -1);  // a session, but nobody to ask
}

}  // namespace
}  // namespace platform
