#include "platform/darwin/screen_lock.h"

#include "platform/darwin/cf_util.h"

namespace platform::darwin {

int isScreenLocked(const Frameworks& fw) {
  if (missingFor(fw, {"CGSessionCopyCurrentDictionary", "CFDictionaryGetValueIfPresent"}))
    return -1;
  CFRef session(fw, fw.cg.CGSessionCopyCurrentDictionary());
  if (!session) return -1;
  CFRef key = cfStr(fw, "CGSSessionScreenIsLocked");
  if (!key) return 0;
  const void* value = nullptr;
  if (!fw.cf.CFDictionaryGetValueIfPresent(session.get<CFDictionaryRef>(), key.get(), &value))
    return 0;
  return booleanValue(fw, value).value_or(0);
}

}  // namespace platform::darwin
