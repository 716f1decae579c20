/*
 * Puts DarwinHost, ConsoleUserHome and Frameworks::Open in front of a scripted system and compares
 * their answers with expected values. A test sets the system state through the fakeos functions,
 * asks its question through a DarwinHost or a free function, and ends with ExpectBalanced. That
 * state is not held by the host object and outlives it, so a loop whose cases differ in it calls
 * fakeos::Reset before setting up the next one. Questions without an answer are expected to give
 * -1, an empty optional or an error text, never a default that looks like real data.
 */
#include "platform/darwin/host.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/darwin/fixture.h"
#include "support/test_util.h"

namespace platform::darwin {
namespace {

using fakeos::Dict;

using DarwinConsoleUserTest = DarwinTest;

// The name alone decides whether somebody is there: "loginwindow" comes with the same ids 501 and
// 20 as a real user and still has to give an empty result.
TEST_F(DarwinConsoleUserTest, NameAndIdsOrNobody) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> want;
  } cases[] = {
      {"nobody at the console", std::nullopt, std::nullopt},
      {"the login window is nobody", "loginwindow", std::nullopt},
      {"a user", "zoe", "zoe"},
      // Three bytes for one UTF-16 unit: a buffer sized by the length alone is too small.
      {"a name beyond ASCII", "zoë€", "zoë€"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    fakeos::SetConsoleUser(c.user, 501, 20);
    // The host is a temporary that is gone before the result is read, so the name and ids in the
    // result must not depend on it.
    auto got = DarwinHost(&fw()).ConsoleUser();
    // Stops the test on a mismatch, because *c.want is read below whenever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, *c.want);
      EXPECT_EQ(got->uid, 501u);
      EXPECT_EQ(got->gid, 20u);
    }
    ExpectBalanced();
  }
}

// A shell script takes the place of dscl. The home is what follows the first separator, with the
// white space at the end removed: "  NFSHomeDirectory: /Volumes/a: b  " gives "/Volumes/a: b",
// keeping the second colon. Output in another shape becomes an error that quotes it, and a failing
// exit status wins even when a usable line was printed.
TEST_F(DarwinConsoleUserTest, HomeFromDscl) {
  testutil::TempDir dir;
  std::string dscl = dir.Join("dscl");
  std::string args = dir.Join("args");
  struct Case {
    const char* name;
    std::string script;  // after recording the arguments
    // Compared with the value when `ok` is true and with the error text otherwise.
    std::string want;    // the home, or the error text
    bool ok;
  } cases[] = {
      {"key, colon, path", "printf 'NFSHomeDirectory: /Users/zoe\\n'", "/Users/zoe", true},
      {"the path as printed after the first separator",
       "printf '  NFSHomeDirectory: /Volumes/a: b  \\n\\n'", "/Volumes/a: b", true},
      {"value on a line of its own", "printf 'NFSHomeDirectory:\\n /Users/zoe smith\\n'",
       "unexpected dscl output: NFSHomeDirectory:\n /Users/zoe smith", false},
      {"no output", "true", "unexpected dscl output: ", false},
      {"tool fails", "echo 'NFSHomeDirectory: /Users/zoe'; exit 3",
       "resolving home for zoe: exit status 3", false},
  };
  fakeos::SetConsoleUser("zoe", 501, 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are recorded before the case's own commands, so they are on disk even when the
    // script ends with exit 3. The single > replaces the file, so no case can pass on the record
    // of the one before.
    testutil::WriteScript(dscl, "echo \"$@\" > '" + args + "'\n" + c.script + "\n");
    auto got = ConsoleUserHome(fw(), dscl);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    EXPECT_EQ(testutil::ReadFile(args), ". -read /Users/zoe NFSHomeDirectory\n");
  }
  ExpectBalanced();
}

// Failures that come before any output can be read. DsclUserHome is given the user name directly,
// so the first half needs no console user; only the start of its message is compared, leaving the
// reason after it open.
TEST_F(DarwinConsoleUserTest, HomeErrors) {
  testutil::TempDir dir;
  auto missing = DsclUserHome("zoe", dir.Join("no-dscl"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("resolving home for zoe: "))
      << missing.error().text();

  // Nobody logged in: the tool is not run at all.
  std::string ran = dir.Join("ran");
  // Creating this file is all the script does, so its absence afterwards shows that the script
  // never started.
  testutil::WriteScript(dir.Join("dscl"), "touch '" + ran + "'\n");
  fakeos::SetConsoleUser("loginwindow");
  auto none = ConsoleUserHome(fw(), dir.Join("dscl"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no console user available");
  EXPECT_FALSE(std::filesystem::exists(ran));
  ExpectBalanced();
}

using DarwinScreenLockTest = DarwinTest;

// IsScreenLocked has three answers: 1 locked, 0 unlocked, -1 cannot tell. A session that lacks the
// key counts as unlocked, and only a boolean true counts as locked, so the number 1 and the string
// "true" both give 0. Without a session and with no console user set, nothing else can answer and
// the result is -1.
TEST_F(DarwinScreenLockTest, AnswersFromTheSessionDictionary) {
  struct Case {
    const char* name;
    std::optional<Dict> session;
    int want;
  } cases[] = {
      {"no window-server session", std::nullopt, -1},
      {"session without the key", Dict{{"kCGSSessionUserNameKey", std::string("zoe")}}, 0},
      {"locked", Dict{{"CGSSessionScreenIsLocked", true}}, 1},
      {"unlocked", Dict{{"CGSSessionScreenIsLocked", false}}, 0},
      {"a number is not a boolean", Dict{{"CGSSessionScreenIsLocked", int64_t{1}}}, 0},
      {"a string is not a boolean", Dict{{"CGSSessionScreenIsLocked", std::string("true")}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    fakeos::SetSession(c.session);
    DarwinHost host(&fw());
    EXPECT_EQ(host.IsScreenLocked(), c.want);
    ExpectBalanced();
  }
}

// A launchd daemon has no window-server session: the console sessions on the registry
// root answer, the console user's on-console one only.
TEST_F(DarwinScreenLockTest, ADaemonReadsTheConsoleSessionOnTheRegistryRoot) {
  // The base entry has no lock key at all. The variants are copies with a key changed, so a
  // different answer can be traced to that change.
  const Dict zoeUnlocked{{"kCGSSessionUserIDKey", int64_t{501}},
                         {"kCGSSessionUserNameKey", std::string("zoe")},
                         {"kCGSSessionOnConsoleKey", true},
                         {"kCGSessionLoginDoneKey", true}};
  Dict zoeLocked = zoeUnlocked;
  zoeLocked["CGSSessionScreenIsLocked"] = true;
  Dict zoeSaysNo = zoeUnlocked;
  zoeSaysNo["CGSSessionScreenIsLocked"] = false;
  // Locked but off the console: an answer of 1 here would mean that the on-console flag had been
  // ignored.
  Dict zoeAway = zoeLocked;
  zoeAway["kCGSSessionOnConsoleKey"] = false;
  const Dict amyLocked{{"kCGSSessionUserIDKey", int64_t{502}},
                       {"kCGSSessionOnConsoleKey", false},
                       {"CGSSessionScreenIsLocked", true}};
  // On the console and locked, but with user id 502 where the console user has 501. Paired with
  // zoeUnlocked it must give 0, so the flag without the matching id is not enough.
  Dict amyOnConsole = amyLocked;
  amyOnConsole["kCGSSessionOnConsoleKey"] = true;

  struct Case {
    const char* name;
    // An empty list and no list differ: both answer -1, but the empty one means that nobody is
    // logged in and stays silent, while nullopt means that the state could not be read and logs a
    // warning.
    std::optional<std::vector<Dict>> sessions;
    bool rootPresent;
    int want;
    bool warns;
  } cases[] = {
      {"locked", std::vector{zoeLocked}, true, 1, false},
      {"unlocked: the key is left out", std::vector{zoeUnlocked}, true, 0, false},
      {"unlocked: the key is false", std::vector{zoeSaysNo}, true, 0, false},
      {"another user's locked session behind fast user switching",
       std::vector{amyLocked, zoeUnlocked}, true, 0, false},
      {"only the console user's session counts", std::vector{amyOnConsole, zoeUnlocked}, true, 0,
       false},
      {"no session on console (the login window)", std::vector{zoeAway}, true, -1, false},
      {"nobody logged in", std::vector<Dict>{}, true, -1, false},
      {"no console sessions published", std::nullopt, true, -1, true},
      {"no registry root", std::vector{zoeLocked}, false, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    // The console user supplies the id that entries are matched against, and the absent session is
    // what sends the host on to the registry.
    fakeos::SetConsoleUser("zoe", 501, 20);
    fakeos::SetSession(std::nullopt);
    fakeos::SetConsoleUsers(c.sessions);
    fakeos::SetRootEntry(c.rootPresent);
    testutil::LogCapture logs;
    // A new host for each case, because the warning comes once per host: the last two cases both
    // expect it, which a shared host would not give.
    DarwinHost host(&fw());
    EXPECT_EQ(host.IsScreenLocked(), c.want);
    EXPECT_EQ(logs.Has({"WARN", "screen lock state unreadable"}), c.warns);
    ExpectBalanced();
  }
}

// The two sources disagree at first: the process's own session says unlocked, the registry says
// locked, and 0 shows which one wins. Then both are taken away, and three queries must give -1
// each but a single warning between them.
TEST_F(DarwinScreenLockTest, AGUISessionIsAskedFirstAndUnreadableWarnsOnce) {
  fakeos::SetConsoleUser("zoe", 501, 20);
  fakeos::SetConsoleUsers(std::vector<Dict>{{{"kCGSSessionUserIDKey", int64_t{501}},
                                             {"kCGSSessionOnConsoleKey", true},
                                             {"CGSSessionScreenIsLocked", true}}});
  fakeos::SetSession(Dict{{"CGSSessionScreenIsLocked", false}});
  // Kept for the whole test, since the three failing queries must go to the same host for the
  // once-only warning to be tested.
  DarwinHost host(&fw());
  EXPECT_EQ(host.IsScreenLocked(), 0) << "the process's own session wins";

  fakeos::SetSession(std::nullopt);
  fakeos::SetConsoleUsers(std::nullopt);
  testutil::LogCapture logs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.IsScreenLocked(), -1);
  int warnings = 0;
  for (const std::string& line : logs.Lines()) {
    // The comparison adds 1 for a line that holds the text and 0 for one that does not.
    warnings += line.find("screen lock state unreadable") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
  ExpectBalanced();
}

using DarwinHardwareTest = DarwinTest;

// Read from the root domain itself, not by a search of the whole registry.
TEST_F(DarwinHardwareTest, ClamshellFromTheRootDomain) {
  // An absent service and an absent property both give -1. A property that is there but is not a
  // boolean gives 0, so the number 1 does not count as closed.
  struct Case {
    const char* name;
    bool rootDomain;
    std::optional<fakeos::Value> state;
    int want;
  } cases[] = {
      {"no root domain", false, true, -1},
      {"no lid", true, std::nullopt, -1},
      {"closed", true, true, 1},
      {"open", true, false, 0},
      {"not a boolean", true, int64_t{1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    Dict props;
    // Left out when the case has no state, which gives a root domain without the property, as on a
    // Mac that has no lid.
    if (c.state) props["AppleClamshellState"] = *c.state;
    // The same key elsewhere in the registry is not the lid.
    fakeos::AddService("IOPlatformExpertDevice", {{"AppleClamshellState", true}});
    if (c.rootDomain) fakeos::AddService("IOPMrootDomain", props);
    EXPECT_EQ(DarwinHost(&fw()).ClamshellState(), c.want);
    EXPECT_TRUE(fakeos::Searches().empty());
    ExpectBalanced();
  }
}

// PowerSourceType goes through the sources in order and lets the first one with a state decide: 1
// for AC, 0 for a different state, -1 when none has one. For {battery, ac} the result is 0. A
// state of the wrong type still ends the search, so {number, ac} gives 0 and not the 1 of the
// second source.
TEST_F(DarwinHardwareTest, PowerSourceFromTheFirstDescriptionWithAState) {
  Dict ac{{"Power Source State", std::string("AC Power")},
          {"Name", std::string("InternalBattery-0")}};
  Dict battery{{"Power Source State", std::string("Battery Power")}};
  Dict noState{{"Name", std::string("UPS")}};
  struct Case {
    const char* name;
    // The two calls can fail separately. Both failing cases still hold an AC source, so -1 can
    // only come from the failed call and not from an empty list.
    bool info, list;
    std::vector<std::optional<Dict>> sources;
    int want;
  } cases[] = {
      {"no information", false, true, {ac}, -1},
      {"no list", true, false, {ac}, -1},
      {"no sources", true, true, {}, -1},
      {"no source has a state", true, true, {noState, std::nullopt}, -1},
      {"on AC", true, true, {ac}, 1},
      {"on battery", true, true, {battery}, 0},
      {"the first state decides", true, true, {battery, ac}, 0},
      {"sources without one are passed over", true, true, {std::nullopt, noState, ac}, 1},
      {"a state that is not a string",
       true,
       true,
       {Dict{{"Power Source State", int64_t{1}}}, ac},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    fakeos::SetPowerSources(c.info, c.list, c.sources);
    EXPECT_EQ(DarwinHost(&fw()).PowerSourceType(), c.want);
    ExpectBalanced();
  }
}

// Devices come back in the order they were added, and a flawed one still takes its place with the
// unreadable fields at 0 or empty, so the indexes below match the additions.
TEST_F(DarwinHardwareTest, ListsUSBDevicesUpToTheCapacity) {
  fakeos::AddUSBDevice({{"idVendor", int64_t{0x05ac}},
                        {"idProduct", int64_t{0x8262}},
                        {"USB Product Name", std::string("Magic Keyboard ⌘")}});
  // An interface has ids as well but is not a device. Six services are added and five are
  // expected, so counting this one would show.
  fakeos::AddService("IOUSBHostInterface", {{"idVendor", int64_t{9}}, {"idProduct", int64_t{9}}});
  fakeos::AddUSBDevice({{"idVendor", int64_t{1}}, {"idProduct", int64_t{2}}});
  // The second name key is a fallback for a missing first key only. Here the first one exists with
  // the wrong type, so the name stays empty and "not asked" must not appear.
  fakeos::AddUSBDevice({{"idProduct", int64_t{7}},
                        {"USB Product Name", int64_t{42}},
                        {"kUSBProductString", std::string("not asked")}});
  fakeos::AddUSBDevice({{"idVendor", int64_t{3}},
                        {"idProduct", int64_t{4}},
                        {"USB Product Name", std::string(300, 'x')}});
  fakeos::AddUSBDevice({{"idVendor", int64_t{5}},
                        {"idProduct", int64_t{6}},
                        {"kUSBProductString", std::string("USB-C Hub")}});

  std::vector<usb_device_info> out(8);
  // With the Z's in place, an empty name can only be read if the host wrote the terminator itself.
  for (auto& r : out) std::fill(std::begin(r.name), std::end(r.name), 'Z');  // stale contents
  ASSERT_EQ(DarwinHost(&fw()).ListUSBDevices(out.data(), 8), 5);
  EXPECT_EQ(out[0].vendor_id, 0x05ac);
  EXPECT_EQ(out[0].product_id, 0x8262);
  EXPECT_STREQ(out[0].name, "Magic Keyboard ⌘");
  EXPECT_EQ(out[1].vendor_id, 1);
  EXPECT_EQ(out[1].product_id, 2);
  EXPECT_STREQ(out[1].name, "");
  EXPECT_EQ(out[2].vendor_id, 0) << "a missing id reads 0";
  EXPECT_EQ(out[2].product_id, 7);
  EXPECT_STREQ(out[2].name, "") << "a name that is not a string is left empty";
  EXPECT_EQ(out[3].vendor_id, 3);
  EXPECT_STREQ(out[3].name, "") << "a name too long for the record is left empty";
  EXPECT_STREQ(out[4].name, "USB-C Hub") << "the host family's own key when the other is missing";
  ExpectBalanced();

  // Capacities below the five devices cut the list short, and a negative one behaves like zero:
  // for -1 the expected count is max(-1, 0) = 0.
  for (int capacity : {2, 1, 0, -1}) {
    SCOPED_TRACE(capacity);
    EXPECT_EQ(DarwinHost(&fw()).ListUSBDevices(out.data(), capacity), std::max(capacity, 0));
    ExpectBalanced();
  }
}

// The count stops at the capacity without an error: of 70 devices the first 64 are kept, so the
// last record has vendor id 63.
TEST_F(DarwinHardwareTest, USBListingFailuresGiveNoDevices) {
  for (int i = 0; i < 70; ++i) {
    fakeos::AddUSBDevice({{"idVendor", int64_t{i}}, {"idProduct", int64_t{1}}});
  }
  std::vector<usb_device_info> out(64);
  EXPECT_EQ(DarwinHost(&fw()).ListUSBDevices(out.data(), 64), 64);
  EXPECT_EQ(out[63].vendor_id, 63);
  ExpectBalanced();

  // The 70 devices are still registered, so the 0 below comes from the failed call. The cast is
  // needed because the code does not fit a positive int32_t, and IOKit results are signed.
  fakeos::SetMatchingResult(static_cast<int32_t>(0xE00002BC));
  EXPECT_EQ(DarwinHost(&fw()).ListUSBDevices(out.data(), 64), 0);
  ExpectBalanced();  // the matching dictionary is consumed even by a failed call
}

// The two families are tried in turn and never merged. An old device is present in every case, so
// its absence from the last result shows that the host family's answer was enough.
TEST_F(DarwinHardwareTest, TheOldUSBFamilyIsAskedOnlyWhenTheHostFamilyGivesNothing) {
  const Dict oldKeyboard = {{"idVendor", int64_t{0x05ac}},
                            {"idProduct", int64_t{0x0250}},
                            {"USB Product Name", std::string("Apple Keyboard")}};
  struct Case {
    const char* name;
    bool hostDevice;
    int32_t hostMatching;  // what listing "IOUSBHostDevice" answers
    int32_t want_vendor;
  } cases[] = {
      {"only the old family", false, 0, 0x05ac},
      {"the host family cannot be listed", true, static_cast<int32_t>(0xE00002BC), 0x05ac},
      {"a device in each: the host family's alone", true, 0, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    fakeos::AddService("IOUSBDevice", oldKeyboard);
    if (c.hostDevice)
      fakeos::AddUSBDevice({{"idVendor", int64_t{0x1234}}, {"idProduct", int64_t{1}}});
    // Limited to the one class, so that listing the old family still succeeds and can supply the
    // device.
    if (c.hostMatching != 0) fakeos::SetMatchingResult(c.hostMatching, "IOUSBHostDevice");
    std::vector<usb_device_info> out(4);
    // Four records leave room for a second device, so a count of 1 shows that the lists were not
    // joined.
    ASSERT_EQ(DarwinHost(&fw()).ListUSBDevices(out.data(), 4), 1);
    EXPECT_EQ(out[0].vendor_id, c.want_vendor);
    if (c.want_vendor == 0x05ac) {
      EXPECT_EQ(out[0].product_id, 0x0250);
      EXPECT_STREQ(out[0].name, "Apple Keyboard");
    }
    ExpectBalanced();
  }
}

// IOKit and CoreFoundation are needed for Open to succeed at all. One path at a time is pointed
// into an empty directory, and the error has to name the framework that failed to load.
TEST(DarwinFrameworksTest, AMissingFrameworkIsAnError) {
  testutil::TempDir dir;
  FrameworkPaths noIOKit = FakePaths();
  noIOKit.IOKit = dir.Join("IOKit");
  auto r = Frameworks::Open(noIOKit);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("dlopen IOKit: ")) << r.error().text();

  FrameworkPaths noCF = FakePaths();
  noCF.CoreFoundation = dir.Join("CoreFoundation");
  r = Frameworks::Open(noCF);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("dlopen CoreFoundation: ")) << r.error().text();
}

// Open succeeds here, records what it did not find as "framework function", and the queries that
// need those functions answer as if nothing could be read.
TEST(DarwinFrameworksTest, MissingFunctionsAnswerCannotTell) {
  testutil::TempDir dir;
  // This test does not use the fixture, so it clears the fake state itself, here and again at the
  // end. Both cases run on the same state.
  fakeos::Reset();
  fakeos::SetConsoleUser("zoe", 501, 20);
  // A logged-in user and a locked screen are set up, so the empty result and the -1 below come
  // from the missing functions and not from an empty system.
  fakeos::SetSession(Dict{{"CGSSessionScreenIsLocked", true}});
  fakeos::AddUSBDevice({{"idVendor", int64_t{1}}, {"idProduct", int64_t{2}}});
  struct Case {
    const char* name;
    FrameworkPaths paths;
    std::string missing;
  } cases[] = {
      {"SystemConfiguration and CoreGraphics not found",
       {.IOKit = fake_IOKit_nohid_PATH,
        .CoreFoundation = fake_CoreFoundation_PATH,
        .SystemConfiguration = dir.Join("SystemConfiguration"),
        .CoreGraphics = dir.Join("CoreGraphics")},
       "SystemConfiguration SCDynamicStoreCopyConsoleUser"},
      {"libraries without the functions",
       {.IOKit = fake_IOKit_nohid_PATH,
        .CoreFoundation = fake_CoreFoundation_PATH,
        .SystemConfiguration = fake_empty_PATH,
        .CoreGraphics = fake_empty_PATH},
       "CoreGraphics CGSessionCopyCurrentDictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owns the loaded frameworks. The hosts below get a plain pointer from it and must not outlive
    // this iteration.
    auto fw = Frameworks::Open(c.paths);
    ASSERT_TRUE(fw.has_value()) << fw.error().text();
    const auto& missing = (*fw)->Missing();
    EXPECT_NE(std::find(missing.begin(), missing.end(), c.missing), missing.end());
    EXPECT_NE(std::find(missing.begin(), missing.end(), "IOKit IOHIDDeviceCreate"), missing.end());
    // A missing IOKit function stops a Mac at start; the two optional frameworks do not.
    const auto required = (*fw)->RequiredMissing();
    EXPECT_NE(std::find(required.begin(), required.end(), "IOKit IOHIDDeviceCreate"),
              required.end());
    EXPECT_EQ(std::find(required.begin(), required.end(), c.missing), required.end());
    EXPECT_EQ(DarwinHost(fw->get()).ConsoleUser(), std::nullopt);
    DarwinHost host(fw->get());
    EXPECT_EQ(host.IsScreenLocked(), -1);
    // The registry functions are there, so the USB listing still works.
    usb_device_info dev;
    EXPECT_EQ(DarwinHost(fw->get()).ListUSBDevices(&dev, 1), 1);
    EXPECT_EQ(dev.product_id, 2);
    ExpectBalanced();
  }
  fakeos::Reset();
}

}  // namespace
}  // namespace platform::darwin
