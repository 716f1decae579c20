/*
 * Turns what CoreFoundation, I/O Kit, SystemConfiguration and dscl report into the small integers,
 * optionals and strings of the host interface. The framework queries answered here share a shape:
 * leave on a null table, let missingFor check the functions needed, then call through the table
 * and keep owned objects in CFRef or IOObject, so that an early return releases them too. Helpers
 * in the unnamed namespace take a live Frameworks, and some lean on the check their caller made.
 * ConsoleUser feeds the registry half of the lock query, the home lookup and, for root, the sound
 * player. Lid watch, volume and sleep setting are only forwarded.
 */
#include "platform/darwin/host.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/log.h"
#include "base/subprocess.h"
#include "platform/darwin/cf_util.h"
#include "platform/darwin/hid_accelerometer.h"
#include "platform/darwin/lid_watch.h"
#include "platform/darwin/login_stream.h"
#include "platform/darwin/output_volume.h"
#include "platform/darwin/sleep_setting.h"
#include "platform/darwin/sound_player.h"

namespace platform {
namespace darwin {
namespace {

// The result is a view into `s`, so the text behind it must outlive it. For " a b\n" the first
// kept index is 1 and the last 3, giving 3 characters, "a b"; inner blanks stay.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(space);
  // Blank or empty input has to leave here, because substr throws when its start is npos. Past
  // this point find_last_not_of is sure to find something.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The value of `key` in `dict`, not owned; null when absent or on a lookup failure.
const void* dictValue(const Frameworks& fw, CFDictionaryRef dict, const char* key) {
  // The key is needed only for the lookup and is released on return. The value belongs to `dict`,
  // so callers may use it only while they keep the dictionary alive.
  CFRef k = cfStr(fw, key);
  const void* value = nullptr;
  if (!k || !fw.cf.CFDictionaryGetValueIfPresent(dict, k.get(), &value)) return nullptr;
  return value;
}

// From the window server's session dictionary: nullopt when the caller runs in no GUI
// session or CoreGraphics is unavailable.
std::optional<int> guiSessionLocked(const Frameworks& fw) {
  if (missingFor(fw, {"CGSessionCopyCurrentDictionary", "CFDictionaryGetValueIfPresent"}))
    return std::nullopt;
  CFRef session(fw, fw.cg.CGSessionCopyCurrentDictionary());
  // No dictionary means no GUI session. The nullopt, unlike a 0, lets IsScreenLocked go on to the
  // registry.
  if (!session) return std::nullopt;
  return booleanValue(fw, dictValue(fw, session.get<CFDictionaryRef>(), "CGSSessionScreenIsLocked"))
      .value_or(0);
}

// From the registry root's "IOConsoleUsers", the console user's on-console session
// (`consoleUser` is asked once the sessions are read); nullopt when the root has no such
// array (nothing to read at all).
std::optional<int> consoleSessionLocked(
    const Frameworks& fw, const std::function<std::optional<ConsoleUserInfo>()>& consoleUser) {
  if (missingFor(fw,
                 {"IORegistryGetRootEntry", "IORegistryEntryCreateCFProperty", "IOObjectRelease",
                  "CFArrayGetTypeID", "CFArrayGetCount", "CFArrayGetValueAtIndex",
                  "CFDictionaryGetTypeID", "CFDictionaryGetValueIfPresent"})) {
    return std::nullopt;
  }
  CFRef key = cfStr(fw, "IOConsoleUsers");
  if (!key) return std::nullopt;
  // Declared outside the block so that the array outlives the root entry, which is released at the
  // closing brace. The property is created for the caller, so it doesn't depend on the entry
  // staying held.
  CFRef sessions(fw, nullptr);
  {
    IOObject root(fw, fw.io.IORegistryGetRootEntry(kIOMainPortDefault));
    if (root.get() == 0) return std::nullopt;
    sessions = CFRef(fw, fw.io.IORegistryEntryCreateCFProperty(root.get(), key.get<CFStringRef>(),
                                                               fw.cf.kCFAllocatorDefault, 0));
  }
  // A registry property can be of any CoreFoundation type, and the casts below check nothing, so
  // the type is compared before the value is used as an array. The items get the same test in the
  // loop.
  if (!sessions || fw.cf.CFGetTypeID(sessions.get()) != fw.cf.CFArrayGetTypeID()) {
    return std::nullopt;
  }
  // Fast user switching keeps several sessions; only the console user's on-console one
  // is the screen in front of the machine.
  const std::optional<ConsoleUserInfo> user = consoleUser();
  auto list = sessions.get<CFArrayRef>();
  const CFIndex n = fw.cf.CFArrayGetCount(list);
  for (CFIndex i = 0; i < n; ++i) {
    const void* item = fw.cf.CFArrayGetValueAtIndex(list, i);
    if (item == nullptr || fw.cf.CFGetTypeID(item) != fw.cf.CFDictionaryGetTypeID()) continue;
    auto session = static_cast<CFDictionaryRef>(item);
    // The optional is compared as a whole: a missing key gives nullopt, which differs from 1, so
    // the session is skipped just like one marked false.
    if (booleanValue(fw, dictValue(fw, session, "kCGSSessionOnConsoleKey")) != 1) continue;
    // With no known user this filter is off and the first on-console session answers. With one, a
    // session lacking a readable user ID is skipped, since nullopt is unequal to any number. The
    // uid is widened to 64 bits so that a large unsigned one stays positive.
    if (user && numberValue(fw, dictValue(fw, session, "kCGSSessionUserIDKey")) !=
                    static_cast<int64_t>(user->uid)) {
      continue;
    }
    return booleanValue(fw, dictValue(fw, session, "CGSSessionScreenIsLocked")).value_or(0);
  }
  // A plain -1, not nullopt: the sessions could be read, so IsScreenLocked returns this as the
  // answer and doesn't log its warning.
  return -1;
}

// The power sources' walk, which PowerSourceType and Battery share: the first answer
// `visit` gives for a source, handed the values of `keys` in its description (null for
// a key it lacks; they belong to the information blob, not ours to release). nullopt
// when the power-source information, its list or a function they need is unavailable,
// or no source answers.
template <size_t N, typename Visit>
auto firstPowerSource(const Frameworks& fw, const std::array<const char*, N>& keys, Visit visit)
    -> decltype(visit(std::array<const void*, N>{})) {
  if (missingFor(fw, {"IOPSCopyPowerSourcesInfo", "IOPSCopyPowerSourcesList",
                      "IOPSGetPowerSourceDescription", "CFArrayGetCount", "CFArrayGetValueAtIndex",
                      "CFDictionaryGetValueIfPresent"})) {
    return std::nullopt;
  }
  CFRef info(fw, fw.io.IOPSCopyPowerSourcesInfo());
  if (!info) return std::nullopt;
  CFRef list(fw, fw.io.IOPSCopyPowerSourcesList(info.get()));
  if (!list) return std::nullopt;
  // The key strings are built once and serve every source in the loop. One that cannot be created
  // ends the walk, as `visit` could not tell it from a key the source lacks.
  std::vector<CFRef> cfKeys;
  cfKeys.reserve(N);
  for (const char* key : keys) {
    cfKeys.push_back(cfStr(fw, key));
    if (!cfKeys.back()) return std::nullopt;
  }
  CFIndex n = fw.cf.CFArrayGetCount(list.get<CFArrayRef>());
  for (CFIndex i = 0; i < n; ++i) {
    const void* source = fw.cf.CFArrayGetValueAtIndex(list.get<CFArrayRef>(), i);
    // The description belongs to the information blob: not ours to release.
    CFDictionaryRef desc = fw.io.IOPSGetPowerSourceDescription(info.get(), source);
    if (desc == nullptr) continue;
    std::array<const void*, N> values{};
    for (size_t k = 0; k < N; ++k) {
      // The slot is set to null on a miss, so `visit` can rely on null meaning absent, whatever
      // the lookup left there.
      if (!fw.cf.CFDictionaryGetValueIfPresent(desc, cfKeys[k].get(), &values[k])) {
        values[k] = nullptr;
      }
    }
    // This tests whether the optional holds something, not what it holds: a 0 from PowerSourceType
    // ends the walk, while nullopt moves on to the next source. `visit` must therefore return an
    // optional.
    if (auto answer = visit(values)) return answer;
  }
  return std::nullopt;
}

// ListUSBDevices for the services of one class.
int listUSBServices(const Frameworks& fw, const char* className, usb_device_info* devices,
                    int capacity) {
  // Deliberately not put in a CFRef: the matching call below takes over this reference, and
  // releasing it here as well would be one release too many.
  CFMutableDictionaryRef matching = fw.io.IOServiceMatching(className);
  if (matching == nullptr) return 0;
  io_iterator_t it = 0;
  // Consumes the matching dictionary.
  if (fw.io.IOServiceGetMatchingServices(kIOMainPortDefault, matching, &it) != KERN_SUCCESS)
    return 0;
  IOObject iter(fw, it);

  CFRef vendorKey = cfStr(fw, "idVendor");
  CFRef productKey = cfStr(fw, "idProduct");
  CFRef nameKey = cfStr(fw, "USB Product Name");
  // The host family's own key, which some devices carry without the older one.
  CFRef productStringKey = cfStr(fw, "kUSBProductString");
  if (!vendorKey || !productKey || !nameKey || !productStringKey) return 0;
  // Each call gives an owned copy of the property, or null. Where the result is used inline below,
  // the temporary lives until the end of the full expression, long enough for numberValue to read
  // it.
  auto prop = [&](io_object_t svc, const CFRef& key) {
    return CFRef(fw,
                 fw.io.IORegistryEntryCreateCFProperty(svc, key.get<CFStringRef>(), nullptr, 0));
  };

  int n = 0;
  // Capacity is tested before the next service is fetched, so nothing is written past the array.
  // With capacity 2 and three devices, records 0 and 1 are filled and 2 is returned.
  while (n < capacity) {
    IOObject dev(fw, fw.io.IOIteratorNext(iter.get()));
    if (dev.get() == 0) break;
    usb_device_info& rec = devices[n];
    // The caller's array may hold old data. Clearing the record first leaves the name empty when
    // no usable string is found below.
    rec = usb_device_info{};
    rec.vendor_id =
        static_cast<int32_t>(numberValue(fw, prop(dev.get(), vendorKey).get()).value_or(0));
    rec.product_id =
        static_cast<int32_t>(numberValue(fw, prop(dev.get(), productKey).get()).value_or(0));
    CFRef name = prop(dev.get(), nameKey);
    if (!name) name = prop(dev.get(), productStringKey);
    if (name && fw.cf.CFGetTypeID(name.get()) == fw.cf.CFStringGetTypeID()) {
      // A name that does not fit leaves the record's name empty.
      if (!fw.cf.CFStringGetCString(name.get<CFStringRef>(), rec.name, sizeof rec.name,
                                    kCFStringEncodingUTF8)) {
        rec.name[0] = '\0';
      }
    }
    // A device counts even if none of its properties could be read; its record then holds zeros
    // and an empty name.
    ++n;
  }
  return n;
}

}  // namespace

// Cuts the path out of dscl's one-line answer. "NFSHomeDirectory: /Users/ann\n" is trimmed, ": "
// is found at 16, and the text from 18 on is "/Users/ann". Since trimming comes first, a key with
// nothing after it loses the blank of its ": " and is reported as unexpected output instead of
// yielding an empty path.
base::Result<std::string> DsclUserHome(const std::string& name, const std::string& dscl) {
  auto out = base::Output(dscl, {".", "-read", "/Users/" + name, "NFSHomeDirectory"});
  if (!out) return base::Wrapped("resolving home for " + name, out.error());
  std::string_view text = trimSpace(*out);
  size_t sep = text.find(": ");
  if (sep == std::string_view::npos) {
    return base::Fail("unexpected dscl output: " + std::string(text));
  }
  return std::string(text.substr(sep + 2));
}

base::Result<std::string> ConsoleUserHome(const Frameworks& fw, const std::string& dscl) {
  // A temporary host is enough, because ConsoleUser reads nothing but the frameworks pointer and
  // returns its result by value.
  auto user = DarwinHost(&fw).ConsoleUser();
  if (!user) return base::Fail("no console user available");
  return DsclUserHome(user->name, dscl);
}

// Neither releases `rootDomain` nor checks that the registry functions are present; both are up to
// the caller, as ClamshellState does.
int ClamshellOf(const Frameworks& fw, io_registry_entry_t rootDomain) {
  CFRef key = cfStr(fw, "AppleClamshellState");
  if (!key) return -1;
  CFRef state(fw, fw.io.IORegistryEntryCreateCFProperty(rootDomain, key.get<CFStringRef>(),
                                                        fw.cf.kCFAllocatorDefault, 0));
  if (!state) return -1;
  return booleanValue(fw, state.get()).value_or(0);
}

}  // namespace darwin

using namespace darwin;

std::optional<ConsoleUserInfo> DarwinHost::ConsoleUser() {
  if (fw_ == nullptr) return std::nullopt;
  const Frameworks& fw = *fw_;
  if (missingFor(fw, {"SCDynamicStoreCopyConsoleUser", "CFStringGetLength",
                      "CFStringGetMaximumSizeForEncoding", "CFStringGetCString"})) {
    return std::nullopt;
  }
  uint32_t uid = 0, gid = 0;
  CFRef name(fw, fw.sc.SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid));
  if (!name) return std::nullopt;
  if (fw.cf.CFGetTypeID(name.get()) != fw.cf.CFStringGetTypeID()) return std::nullopt;
  // The login window holds the console while nobody is logged in.
  if (stringEquals(fw, name.get(), "loginwindow")) return std::nullopt;

  auto str = name.get<CFStringRef>();
  CFIndex max =
      fw.cf.CFStringGetMaximumSizeForEncoding(fw.cf.CFStringGetLength(str), kCFStringEncodingUTF8);
  // The size calculation answers with a negative number when the result would not fit, which must
  // not reach the cast to size_t below.
  if (max < 0) return std::nullopt;
  // The maximum leaves out the terminator, hence the extra byte. UTF-8 needs at most 3 bytes for
  // each UTF-16 unit, so a 3-unit name gives 9 and a buffer of 10.
  std::vector<char> buf(static_cast<size_t>(max) + 1);
  if (!fw.cf.CFStringGetCString(str, buf.data(), static_cast<CFIndex>(buf.size()),
                                kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  buf.back() = '\0';
  return ConsoleUserInfo{std::string(buf.data()), uid, gid};
}

base::Result<std::string> DarwinHost::UserHome(const std::string& name) {
  return DsclUserHome(name);
}

bool DarwinHost::IsRoot() { return ::geteuid() == 0; }

int DarwinHost::IsScreenLocked() {
  if (fw_ == nullptr) return -1;
  // Both tests ask whether a source could answer at all, so a 0 or -1 inside the optional is
  // returned as it is. ConsoleUser is passed as a callback and so is not asked when the GUI
  // session answers.
  if (auto gui = guiSessionLocked(*fw_)) return *gui;
  if (auto console = consoleSessionLocked(*fw_, [this] { return ConsoleUser(); })) return *console;
  // exchange sets the flag and returns its old value in one step, so when several threads get here
  // together just one of them logs.
  if (!lock_unreadable_warned_.exchange(true)) {
    base::log::Warn(
        "screen lock state unreadable: no GUI session and no console sessions in the I/O "
        "registry");
  }
  return -1;
}

int DarwinHost::PowerSourceType() {
  if (fw_ == nullptr) return -1;
  const Frameworks& fw = *fw_;
  return firstPowerSource(fw, std::array{"Power Source State"},
                          [&](const std::array<const void*, 1>& state) -> std::optional<int> {
                            if (state[0] == nullptr) return std::nullopt;
                            return stringEquals(fw, state[0], "AC Power") ? 1 : 0;
                          })
      .value_or(-1);
}

std::optional<BatteryReading> DarwinHost::Battery() {
  if (fw_ == nullptr) return std::nullopt;
  const Frameworks& fw = *fw_;
  return firstPowerSource(
      fw, std::array{"Current Capacity", "Max Capacity", "Power Source State"},
      [&](const std::array<const void*, 3>& v) -> std::optional<BatteryReading> {
        auto now = numberValue(fw, v[0]);
        auto full = numberValue(fw, v[1]);
        // Rejecting a full capacity of zero or less keeps the division below defined. The source
        // is passed over and the next one is tried.
        if (!now || !full || *full <= 0) return std::nullopt;
        bool on_battery = v[2] != nullptr && stringEquals(fw, v[2], "Battery Power");
        // Multiplying before dividing keeps the integer result useful: 47 of 60 gives 4700 / 60 =
        // 78, where 47 / 60 first would give 0. A reading above full, such as 5100 of 5000, comes
        // to 102 and is clamped to 100.
        return BatteryReading{static_cast<int>(std::clamp<int64_t>(*now * 100 / *full, 0, 100)),
                              on_battery};
      });
}

int DarwinHost::ClamshellState() {
  if (fw_ == nullptr) return -1;
  const Frameworks& fw = *fw_;
  if (missingFor(fw, {"IOServiceMatching", "IOServiceGetMatchingService",
                      "IORegistryEntryCreateCFProperty", "IOObjectRelease"})) {
    return -1;
  }
  CFMutableDictionaryRef matching = fw.io.IOServiceMatching("IOPMrootDomain");
  if (matching == nullptr) return -1;
  // Consumes the matching dictionary.
  IOObject rootDomain(fw, fw.io.IOServiceGetMatchingService(kIOMainPortDefault, matching));
  if (rootDomain.get() == 0) return -1;
  return ClamshellOf(fw, rootDomain.get());
}

bool DarwinHost::WatchLid(std::stop_token st, const std::function<void(LidNotice)>& onNotice) {
  return fw_ != nullptr && watchLid(*fw_, std::move(st), onNotice);
}

int DarwinHost::ListUSBDevices(usb_device_info* devices, int capacity) {
  if (fw_ == nullptr) return 0;
  const Frameworks& fw = *fw_;
  // Done here for both passes, since listUSBServices makes no such check of its own.
  if (missingFor(fw,
                 {"IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext",
                  "IOObjectRelease", "IORegistryEntryCreateCFProperty", "CFStringGetCString"})) {
    return 0;
  }
  if (capacity < 1 || devices == nullptr) return 0;
  // Current macOS, and every Apple-silicon Mac, publishes devices only under the host
  // family's class; the old family's is what earlier systems publish. The old one is
  // asked only when the new one gives nothing, so a device published under both is
  // counted once.
  int n = listUSBServices(fw, "IOUSBHostDevice", devices, capacity);
  // A zero also covers a first class that could not be listed. The second pass starts at
  // devices[0] again, which loses nothing because the first filled no record.
  if (n == 0) n = listUSBServices(fw, "IOUSBDevice", devices, capacity);
  return n;
}

std::unique_ptr<sensor::Reader> DarwinHost::NewAccelerometerReader() {
  // The reader gets the frameworks pointer and not the host, so it may outlive this object but not
  // the frameworks.
  return std::make_unique<HIDAccelerometer>(fw_);
}

LoginStream DarwinHost::FailedLoginStream() { return DarwinLoginStream(); }

SoundPlayback DarwinHost::SoundPlayer() {
  // Read once so that both arguments below agree. The console user is looked up only for root;
  // otherwise the player is given none.
  const bool root = IsRoot();
  return DarwinSoundPlayback(root, root ? ConsoleUser() : std::nullopt);
}

base::Result<OutputVolume> DarwinHost::GetOutputVolume(
    const std::optional<ConsoleUserInfo>& owner) {
  return ReadVolumeOf(owner, [](bool root, const std::optional<ConsoleUserInfo>& reach) {
    return DarwinGetOutputVolume(root, reach);
  });
}

base::Status DarwinHost::SetOutputVolume(const OutputVolume& volume) {
  // The lambda holds `volume` by reference, so it is good only while this call runs.
  return WriteVolumeOf(volume, [&](bool root, const std::optional<ConsoleUserInfo>& reach) {
    return DarwinSetOutputVolume(root, reach, volume);
  });
}

base::Result<std::unique_ptr<AwakeHold>> DarwinHost::HoldAwake(const std::string& state_dir) {
  if (fw_ == nullptr) return base::Fail("SleepDisabled: no IOKit");
  return holdSleepDisabled(*fw_, state_dir);
}

bool DarwinHost::ClearLeftoverAwakeHold(const std::string& state_dir) {
  // Without frameworks this is false and the state directory is not looked at.
  return fw_ != nullptr && clearLeftoverSleepDisabled(*fw_, state_dir);
}

}  // namespace platform
