/*
 * Holds the "SleepDisabled" power setting at true for the life of an object and repairs it after a
 * run that died. holdSleepDisabled writes the marker, then the setting; the hold's destructor and
 * clearLeftoverSleepDisabled undo them in the reverse order, so the marker outlasts the setting. A
 * start should call clearLeftoverSleepDisabled before holdSleepDisabled, because a setting still
 * true from a dead run would otherwise be taken for someone else's and never cleared by the hold.
 */
#include "platform/darwin/sleep_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "platform/darwin/cf_util.h"

namespace platform::darwin {
namespace {

constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1);

std::string ioReturnText(IOReturn r) {
  // IOReturn is signed, so without the cast 0xe00002c1 would be printed as a negative number.
  std::string code = fmt::format("0x{:08x}", static_cast<uint32_t>(r));
  return r == kIOReturnNotPrivileged ? "not privileged (" + code + ")" : code;
}

base::Result<base::UniqueFd> openStateDir(const std::string& dir) {
  // O_NOFOLLOW refuses a symbolic link as the last component of the path only; links earlier in it
  // are still followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", dir);
  return base::UniqueFd(fd);
}

// Writes "SleepDisabled" = value.
base::Status setSleepDisabled(const Frameworks& fw, bool value) {
  if (auto m = missingFor(fw, {"IOPMSetSystemPowerSetting", "kCFBooleanTrue", "kCFBooleanFalse"})) {
    return base::Fail("missing " + *m);
  }
  CFRef key = cfStr(fw, "SleepDisabled");
  if (!key) return base::Fail("cannot make the key");
  IOReturn r = fw.io.IOPMSetSystemPowerSetting(
      key.get<CFStringRef>(), value ? fw.cf.kCFBooleanTrue : fw.cf.kCFBooleanFalse);
  if (r != 0) return base::Fail("IOPMSetSystemPowerSetting: " + ioReturnText(r));
  return {};
}

// Whether the preference is already true; false when it cannot be read.
bool sleepAlreadyDisabled(const Frameworks& fw) {
  // A preference that cannot be read counts as not set, so holdSleepDisabled then sets it, with a
  // marker, and clears it at the end.
  if (missingFor(fw, {"IOPMCopySystemPowerSettings", "CFDictionaryGetValueIfPresent"})) {
    return false;
  }
  CFRef settings(fw, fw.io.IOPMCopySystemPowerSettings());
  CFRef key = cfStr(fw, "SleepDisabled");
  if (!settings || !key) return false;
  const void* value = nullptr;
  if (!fw.cf.CFDictionaryGetValueIfPresent(settings.get<CFDictionaryRef>(), key.get(), &value)) {
    return false;
  }
  return booleanValue(fw, value).value_or(0) == 1;
}

// Owns the setting and the marker once both are in place. It keeps the directory open, so the
// marker is removed from the directory it was made in even if the path has since come to name
// another one.
class SleepDisabledHold : public AwakeHold {
 public:
  SleepDisabledHold(const Frameworks& fw, base::UniqueFd dir, std::string dir_path)
      : fw_(fw), dir_(std::move(dir)), dir_path_(std::move(dir_path)) {}
  ~SleepDisabledHold() override {
    if (auto st = setSleepDisabled(fw_, false); !st) {
      base::log::Warn("could not let the Mac sleep again; the next start retries",
                      {{"error", st.error()}, {"recover", "sudo pmset disablesleep 0"}});
      // Returning here skips the unlink, so the marker stays for clearLeftoverSleepDisabled to
      // find.
      return;
    }
    ::unlinkat(dir_.get(), kSleepDisabledMarker, 0);
  }

 private:
  const Frameworks& fw_;
  base::UniqueFd dir_;
  std::string dir_path_;
};

// A hold for a preference someone else set: it is theirs to clear.
class BorrowedHold : public AwakeHold {};

}  // namespace

base::Result<std::unique_ptr<AwakeHold>> holdSleepDisabled(const Frameworks& fw,
                                                           const std::string& state_dir) {
  // setSleepDisabled makes the same check, but here it comes before the marker is made, so a
  // missing function leaves the directory untouched.
  if (auto m = missingFor(fw, {"IOPMSetSystemPowerSetting", "kCFBooleanTrue", "kCFBooleanFalse"})) {
    return base::Fail("SleepDisabled: missing " + *m);
  }
  if (sleepAlreadyDisabled(fw)) return std::make_unique<BorrowedHold>();

  const std::string marker_path = state_dir + "/" + kSleepDisabledMarker;
  auto dir = openStateDir(state_dir);
  if (!dir) return base::Wrapped("SleepDisabled: marker " + marker_path, dir.error());
  // O_EXCL and O_NOFOLLOW: a link planted under the name is never followed. A marker of
  // an earlier run that is still there is ours as long as it is a plain file.
  int fd = ::openat(dir->get(), kSleepDisabledMarker,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else {
    // Saved first because fstatat may overwrite errno, and the message below needs the cause of
    // the failed openat.
    int e = errno;
    struct stat st;
    if (e != EEXIST || ::fstatat(dir->get(), kSleepDisabledMarker, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return base::Fail(
          fmt::format("SleepDisabled: marker {}: {}", marker_path,
                      e == EEXIST ? "exists and is not a regular file" : std::strerror(e)));
    }
  }
  // On failure nothing was set by this call, so the marker goes too; left behind, it would make
  // the next start clear a setting that this process does not hold.
  if (auto st = setSleepDisabled(fw, true); !st) {
    ::unlinkat(dir->get(), kSleepDisabledMarker, 0);
    return base::Wrapped("SleepDisabled", st.error());
  }
  return std::make_unique<SleepDisabledHold>(fw, std::move(*dir), state_dir);
}

bool clearLeftoverSleepDisabled(const Frameworks& fw, const std::string& state_dir) {
  auto dir = openStateDir(state_dir);
  if (!dir) return false;
  struct stat st;
  if (::fstatat(dir->get(), kSleepDisabledMarker, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return false;
  }
  // The marker is removed only after the reset succeeded, so a failed attempt can be repeated on a
  // later start.
  if (auto r = setSleepDisabled(fw, false); !r) {
    base::log::Warn("could not clear the sleep setting an earlier run left behind",
                    {{"error", r.error()}, {"recover", "sudo pmset disablesleep 0"}});
    return false;
  }
  ::unlinkat(dir->get(), kSleepDisabledMarker, 0);
  return true;
}

}  // namespace platform::darwin
