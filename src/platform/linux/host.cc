/*
 * Answers the host queries from small files of sysfs, procfs and logind, from the password
 * database and, when built with systemd, from the system bus. The file helpers come first and the
 * queries build on them: SortedDirNames fixes the order in which entries are tried,
 * ReadTrimmedFile gives a file's text or nullopt, and KeyValue picks one key out of it. Nothing is
 * cached, and a file that cannot be read is skipped or ends as "cannot tell", not as an error. The
 * login stream, sound, volume and sleep methods settle at most which user is meant and leave the
 * work to their own backends.
 */
#include "platform/linux/host.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/regular_file.h"
#include "platform/linux/iio_accelerometer.h"
#include "platform/linux/login_stream.h"
#include "platform/linux/output_volume.h"
#include "platform/linux/sleep_inhibitor.h"
#include "platform/linux/sound_player.h"
#include "platform/sysroot.h"

#ifdef KORVALEN_HAVE_SYSTEMD
#include <cstdlib>

#include <systemd/sd-bus.h>
#endif

namespace platform {

// The small text files of sysfs, procfs and logind's runtime directory.

namespace {
constexpr size_t kMaxFileSize = 64 * 1024;
}

// The result is a view into s and must not outlive that text. Blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// An unreadable file gives nullopt, a blank one an empty string, so callers can tell the two
// apart.
std::optional<std::string> ReadTrimmedFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto data = base::ReadAll(fd.get(), kMaxFileSize, path);
  if (!data) return std::nullopt;
  return std::string(TrimSpace(*data));
}

namespace {

// The value of `key` in a file of "KEY=value" lines, as logind writes them.
std::optional<std::string> KeyValue(const std::string& path, std::string_view key) {
  auto text = ReadTrimmedFile(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On a last line without a line feed nl is npos: substr has taken all that was left, and
    // removing the whole rest ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The '=' has to follow the key directly. A search for ACTIVE thus passes over
    // "ACTIVE_UID=1000", where the next character is '_'. The size test comes first so that the
    // index stays inside the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view v = TrimSpace(line.substr(key.size() + 1));
      // An empty value counts as a missing key, and the search ends here: the first line with the
      // key decides.
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Seat0Value(std::string_view key) {
  return KeyValue(SysPath("/run/systemd/seats/seat0"), key);
}

std::optional<std::string> SessionValue(std::string_view session, std::string_view key) {
  // A session id is a file name of logind's: letters, digits and '_' (c2, 12, _3).
  if (session.empty() || session.size() > 64) return std::nullopt;
  // The id becomes the last part of a path below, so a '/' or '.' must not get through:
  // "../seats/seat0" is refused before a file is opened.
  for (char c : session) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  return KeyValue(SysPath("/run/systemd/sessions/" + std::string(session)), key);
}

// A missing directory gives an empty list, and an error partway keeps the names found so far. The
// system returns entries in no fixed order, so sorting is what makes "the first match" the same on
// each call. The order is that of strings: "1-10" comes before "1-2".
std::vector<std::string> SortedDirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The console user.

namespace {

std::optional<uint32_t> ReadActiveUid() {
  auto v = Seat0Value("ACTIVE_UID");
  if (!v) return std::nullopt;
  uint32_t uid;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
  // A value past 32 bits, such as 4294967296, sets ec, and trailing text leaves p short of the
  // end; either way there is no uid.
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<ConsoleUserInfo> LinuxHost::ConsoleUser() {
  auto uid = ReadActiveUid();
  if (!uid) return std::nullopt;
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  // A uid without an entry returns 0 and leaves res null, so both tests are needed.
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return std::nullopt;
  }
  // A display manager's login screen runs as a system user of its own (gdm, lightdm).
  auto session = Seat0Value("ACTIVE");
  // A session whose file or CLASS cannot be read counts as a user's, not as a greeter's.
  bool greeter = session && SessionValue(*session, "CLASS") == "greeter";
  // The strings of pw point into buf; the name is copied into the result before buf goes away.
  return ConsoleUserInfo{pw.pw_name, pw.pw_uid, pw.pw_gid, greeter};
}

bool LinuxHost::WatchConsole(std::stop_token st, const std::function<void()>& onChange) {
#ifndef __linux__
  // This backend is built on every host; inotify is Linux's alone.
  (void)st;
  (void)onChange;
  return false;
#else
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return false;
  // logind replaces a seat's file by renaming a fresh one over it.
  const std::string dir = SysPath("/run/systemd/seats");
  if (::inotify_add_watch(watch.get(), dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) <
      0) {
    return false;
  }
  auto pipe = base::MakePipe();
  if (!pipe) return false;
  auto& [wakeRead, wakeWrite] = *pipe;
  if (!base::SetFdFlags(wakeWrite.get(), true)) return false;
  // The byte written here wakes the poll below, which has no timeout and would otherwise sleep
  // until the next change of a seat. The callback must stay declared after the pipe, so that it is
  // gone before the descriptor closes.
  std::stop_callback onStop(st, [fd = wakeWrite.get()] {
    char b = 1;
    (void)!::write(fd, &b, 1);
  });
  alignas(struct inotify_event) char buf[4096];
  while (!st.stop_requested()) {
    pollfd p[2] = {{watch.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the caller's backstop poll still runs
    }
    // The stop is looked at before the events, so a change that arrives together with it is not
    // reported.
    if (st.stop_requested()) break;
    if (p[0].revents == 0) continue;
    // One wake can bring several events, since replacing a file alone causes more than one. All
    // are drained first and onChange runs once.
    bool any = false;
    while (::read(watch.get(), buf, sizeof buf) > 0) any = true;
    if (any) onChange();
  }
  return true;
#endif
}

base::Result<std::string> LinuxHost::UserHome(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0) {
    return base::Wrapped("resolving home for " + name,
                         base::Error::FromErrno("getpwnam", name, rc));
  }
  if (res == nullptr) {
    return base::Wrapped("resolving home for " + name, base::Error("user: unknown user " + name));
  }
  return std::string(pw.pw_dir);
}

// The screen lock.

namespace {

#ifdef KORVALEN_HAVE_SYSTEMD
// A hung bus must not stall the once-a-second lock poll for sd-bus's default 25 s.
constexpr uint64_t kCallTimeoutUsec = 1'000'000;

// Opens a connection for this one query and closes it again before returning. The answer stays -1
// unless the property was really read, so a failure at any step means "cannot tell".
int queryLockedHint(const std::string& session) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  int answer = -1;
  char* path = nullptr;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  // Session ids are chosen by logind, but the file they come from is only read, so the
  // id is escaped rather than trusted to be a valid object-path element.
  if (sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd-bus stores a 'b' value as an int; a C++ bool here would be too small for what it writes.
    int locked = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked) >= 0) {
      answer = locked ? 1 : 0;
    }
    sd_bus_error_free(&error);
    std::free(path);
  }
  sd_bus_flush_close_unref(bus);
  return answer;
}
#endif

}  // namespace

std::optional<std::string> LinuxActiveSession() { return Seat0Value("ACTIVE"); }

int LinuxHost::IsScreenLocked() {
  std::optional<std::string> session = LinuxActiveSession();
  if (!session) return -1;
#ifdef KORVALEN_HAVE_SYSTEMD
  return queryLockedHint(*session);
#else
  return -1;
#endif
}

// The hardware the triggers poll.

int LinuxHost::ClamshellState() {
  const std::string dir = SysPath("/proc/acpi/button/lid");
  for (const std::string& name : SortedDirNames(dir)) {
    auto state = ReadTrimmedFile(dir + "/" + name + "/state");
    if (!state) continue;
    // The file reads "state:      open" or "state:      closed".
    if (state->find("closed") != std::string::npos) return 1;
    if (state->find("open") != std::string::npos) return 0;
    // The first readable file decides, even when it holds neither word.
    return -1;
  }
  return -1;
}

namespace {

// The whole text must be a number: "85" gives 85, while "85%" and an empty text give nullopt.
std::optional<long> parseWhole(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// One external supply that is online settles the answer as 1 at once. Otherwise the scan goes on
// to the end: Mains with online 0 next to a battery gives 0, a battery alone gives 0, and a
// machine with neither gives -1.
int LinuxHost::PowerSourceType() {
  const std::string dir = SysPath("/sys/class/power_supply");
  bool external_seen = false;
  bool battery_seen = false;
  for (const std::string& name : SortedDirNames(dir)) {
    auto type = ReadTrimmedFile(dir + "/" + name + "/type");
    if (!type) continue;
    if (*type == "Battery") {
      battery_seen = true;
      continue;
    }
    // The prefix also takes in the longer USB types, such as "USB_C".
    if (*type != "Mains" && !type->starts_with("USB")) continue;
    auto online = ReadTrimmedFile(dir + "/" + name + "/online");
    if (!online) continue;
    // A supply whose state cannot be parsed says nothing either way.
    auto value = parseWhole(*online);
    if (!value) continue;
    if (*value != 0) return 1;
    // Set only after the state was parsed, so a charger that cannot be read does not by itself
    // turn "cannot tell" into 0.
    external_seen = true;
  }
  return external_seen || battery_seen ? 0 : -1;
}

std::optional<BatteryReading> LinuxHost::Battery() {
  const std::string dir = SysPath("/sys/class/power_supply");
  for (const std::string& name : SortedDirNames(dir)) {
    const std::string supply = dir + "/" + name;
    // An unreadable type is nullopt, which compares unequal to the text, so that supply is skipped
    // as well.
    if (ReadTrimmedFile(supply + "/type") != "Battery") continue;
    auto capacity = ReadTrimmedFile(supply + "/capacity");
    auto percent = capacity ? parseWhole(*capacity) : std::nullopt;
    // A battery without a usable charge does not end the search; the next one in name order may
    // have it.
    if (!percent) continue;
    // A gauge that reports 103 is given as 100. An unreadable status counts as not discharging.
    return BatteryReading{static_cast<int>(std::clamp(*percent, 0L, 100L)),
                          ReadTrimmedFile(supply + "/status") == "Discharging"};
  }
  return std::nullopt;
}

namespace {

// Reads bare hex digits, as sysfs writes them: "1d6b" gives 7531. A "0x" prefix is refused,
// because parsing stops at the 'x'. Values above INT32_MAX are refused too, as the record's field
// is signed.
std::optional<int32_t> readHexID(const std::string& path) {
  auto text = ReadTrimmedFile(path);
  if (!text || text->empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 16);
  if (ec != std::errc() || end != text->data() + text->size() || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

// Copies s into a NUL-terminated field of `size` bytes without splitting a UTF-8
// sequence, so a long product name never turns into invalid text.
void copyName(std::string_view s, char* out, size_t size) {
  // One byte is kept for the NUL, so size must be at least 1; 0 would wrap around.
  size_t n = std::min(s.size(), size - 1);
  // s[n] is the first byte left out. If it continues a sequence, the cut moves back to where that
  // sequence starts: with size 256 and a three-byte character at 254, n goes from 255 to 254 and
  // the character is dropped whole.
  if (n < s.size()) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

}  // namespace

int LinuxHost::ListUSBDevices(usb_device_info* devices, int capacity) {
  if (devices == nullptr || capacity < 1) return 0;
  const std::string dir = SysPath("/sys/bus/usb/devices");
  int filled = 0;
  for (const std::string& name : SortedDirNames(dir)) {
    if (filled >= capacity) break;
    // Names with a colon, such as "1-2:1.0", are interfaces of a device that has its own entry.
    if (name.find(':') != std::string::npos) continue;
    const std::string dev = dir + "/" + name;
    auto vendor = readHexID(dev + "/idVendor");
    auto product = readHexID(dev + "/idProduct");
    if (!vendor || !product) continue;
    // The slot is taken only after both ids were read, so skipped devices leave no gaps in the
    // array.
    usb_device_info& info = devices[filled++];
    info.vendor_id = *vendor;
    info.product_id = *product;
    // The name is written even when the device has none, so a reused array keeps no name from an
    // earlier call.
    copyName(ReadTrimmedFile(dev + "/product").value_or(""), info.name, sizeof info.name);
  }
  return filled;
}

bool LinuxHost::IsRoot() { return ::geteuid() == 0; }

std::unique_ptr<sensor::Reader> LinuxHost::NewAccelerometerReader() {
  return std::make_unique<IIOAccelerometer>();
}

// The matcher asks the console user of this system itself, not through `this`, so that
// it stays valid when kept beyond the host.
LoginStream LinuxHost::FailedLoginStream() { return LinuxLoginStream(); }

SoundPlayback LinuxHost::SoundPlayer() {
  const bool root = IsRoot();
  // The console user is looked up for root only; any other process plays as itself and is spared
  // the file reads.
  return LinuxSoundPlayback(root, root ? ConsoleUser() : std::nullopt);
}

base::Result<OutputVolume> LinuxHost::GetOutputVolume(const std::optional<ConsoleUserInfo>& owner) {
  return ReadVolumeOf(
      owner,
      [](bool root, const std::optional<ConsoleUserInfo>& reach) -> base::Result<OutputVolume> {
        auto as = LinuxVolumeSpawn(root, reach);
        if (!as) return std::unexpected(as.error());
        return LinuxGetOutputVolume(*as);
      });
}

base::Status LinuxHost::SetOutputVolume(const OutputVolume& volume) {
  return WriteVolumeOf(volume,
                       [&](bool root, const std::optional<ConsoleUserInfo>& reach) -> base::Status {
                         auto as = LinuxVolumeSpawn(root, reach);
                         if (!as) return std::unexpected(as.error());
                         return LinuxSetOutputVolume(*as, volume);
                       });
}

base::Result<std::unique_ptr<AwakeHold>> LinuxHost::HoldAwake(const std::string&) {
  return LinuxInhibitLidSwitch();
}

}  // namespace platform
