/*
 * Tells whether the screen is locked by trying two sources in order: isScreenLocked asks
 * guiSessionLocked first, and consoleSessionLocked only when that gives nullopt. Both look the
 * lock flag up in a session dictionary through dictValue. An empty optional means that the source
 * could not be read, and that alone moves the search on. The one piece of state kept between calls
 * is the caller's warned flag.
 */
#include "platform/darwin/screen_lock.h"

#include "base/log.h"
#include "platform/darwin/cf_util.h"
#include "platform/darwin/console_user.h"

namespace platform::darwin {
namespace {

// The value of `key` in `dict`, not owned; null when absent or on a lookup failure.
const void* dictValue(const Frameworks& fw, CFDictionaryRef dict, const char* key) {
  CFRef k = cfStr(fw, key);
  const void* value = nullptr;
  if (!k || !fw.cf.CFDictionaryGetValueIfPresent(dict, k.get(), &value)) return nullptr;
  return value;
}

}  // namespace

std::optional<int> guiSessionLocked(const Frameworks& fw) {
  if (missingFor(fw, {"CGSessionCopyCurrentDictionary", "CFDictionaryGetValueIfPresent"}))
    return std::nullopt;
  CFRef session(fw, fw.cg.CGSessionCopyCurrentDictionary());
  if (!session) return std::nullopt;
  return booleanValue(fw, dictValue(fw, session.get<CFDictionaryRef>(), "CGSSessionScreenIsLocked"))
      .value_or(0);
}

std::optional<int> consoleSessionLocked(const Frameworks& fw) {
  if (missingFor(fw,
                 {"IORegistryGetRootEntry", "IORegistryEntryCreateCFProperty", "IOObjectRelease",
                  "CFArrayGetTypeID", "CFArrayGetCount", "CFArrayGetValueAtIndex",
                  "CFDictionaryGetTypeID", "CFDictionaryGetValueIfPresent"})) {
    return std::nullopt;
  }
  CFRef key = cfStr(fw, "IOConsoleUsers");
  if (!key) return std::nullopt;
  CFRef sessions(fw, nullptr);
  {
    IOObject root(fw, fw.io.IORegistryGetRootEntry(kIOMainPortDefault));
    if (root.get() == 0) return std::nullopt;
    // The created property is owned by sessions, so it stays valid after the root entry is
    // released at the end of this block.
    sessions = CFRef(fw, fw.io.IORegistryEntryCreateCFProperty(root.get(), key.get<CFStringRef>(),
                                                               fw.cf.kCFAllocatorDefault, 0));
  }
  if (!sessions || fw.cf.CFGetTypeID(sessions.get()) != fw.cf.CFArrayGetTypeID()) {
    return std::nullopt;
  }
  // Fast user switching keeps several sessions; only the console user's on-console one
  // is the screen in front of the machine.
  const std::optional<ConsoleUserInfo> user = getConsoleUser(fw);
  auto list = sessions.get<CFArrayRef>();
  const CFIndex n = fw.cf.CFArrayGetCount(list);
  for (CFIndex i = 0; i < n; ++i) {
    const void* item = fw.cf.CFArrayGetValueAtIndex(list, i);
    if (item == nullptr || fw.cf.CFGetTypeID(item) != fw.cf.CFDictionaryGetTypeID()) continue;
    auto session = static_cast<CFDictionaryRef>(item);
    // An empty optional compares unequal to 1, so a session without a readable flag is skipped as
    // well.
    if (booleanValue(fw, dictValue(fw, session, "kCGSSessionOnConsoleKey")) != 1) continue;
    // With console user 501, an on-console session of user 502 is passed over. With no known user,
    // the first on-console session answers.
    if (user && numberValue(fw, dictValue(fw, session, "kCGSSessionUserIDKey")) !=
                    static_cast<int64_t>(user->uid)) {
      continue;
    }
    return booleanValue(fw, dictValue(fw, session, "CGSSessionScreenIsLocked")).value_or(0);
  }
  // This is an answer, not a failed read, so isScreenLocked returns it without the warning.
  return -1;
}

int isScreenLocked(const Frameworks& fw, std::atomic<bool>& warned) {
  if (auto gui = guiSessionLocked(fw)) return *gui;
  if (auto console = consoleSessionLocked(fw)) return *console;
  // exchange returns the old value, so when several threads get here at once just one of them
  // logs.
  if (!warned.exchange(true)) {
    base::log::Warn(
        "screen lock state unreadable: no GUI session and no console sessions in the I/O "
        "registry");
  }
  return -1;
}

}  // namespace platform::darwin
