/*
 * Finds who is at the console and where their home is. getConsoleUser asks SystemConfiguration and
 * copies the name out as UTF-8; dsclUserHome runs the dscl tool for a name and cuts the path from
 * its output. consoleUserHome chains the two and stops at the first failure.
 */
#include "platform/darwin/console_user.h"

#include <vector>

#include "base/subprocess.h"
#include "platform/darwin/cf_util.h"

namespace platform::darwin {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(space);
  // Blank input ends here; the subtraction below relies on at least one character that is not a
  // space.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

std::optional<ConsoleUserInfo> getConsoleUser(const Frameworks& fw) {
  if (missingFor(fw, {"SCDynamicStoreCopyConsoleUser", "CFStringGetLength",
                      "CFStringGetMaximumSizeForEncoding", "CFStringGetCString"})) {
    return std::nullopt;
  }
  uint32_t uid = 0, gid = 0;
  // A Copy function hands over a reference, so the CFRef releases the name on every return below.
  CFRef name(fw, fw.sc.SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid));
  if (!name) return std::nullopt;
  if (fw.cf.CFGetTypeID(name.get()) != fw.cf.CFStringGetTypeID()) return std::nullopt;
  // The login window holds the console while nobody is logged in.
  if (stringEquals(fw, name.get(), "loginwindow")) return std::nullopt;

  auto str = name.get<CFStringRef>();
  // The length counts UTF-16 units, so this asks for the most bytes they can take in UTF-8. A
  // negative answer means the size cannot be represented.
  CFIndex max =
      fw.cf.CFStringGetMaximumSizeForEncoding(fw.cf.CFStringGetLength(str), kCFStringEncodingUTF8);
  if (max < 0) return std::nullopt;
  // One byte more than the maximum, for the terminating NUL.
  std::vector<char> buf(static_cast<size_t>(max) + 1);
  if (!fw.cf.CFStringGetCString(str, buf.data(), static_cast<CFIndex>(buf.size()),
                                kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  buf.back() = '\0';
  return ConsoleUserInfo{std::string(buf.data()), uid, gid};
}

base::Result<std::string> dsclUserHome(const std::string& name, const std::string& dscl) {
  auto out = base::Output(dscl, {".", "-read", "/Users/" + name, "NFSHomeDirectory"});
  if (!out) return base::Wrapped("resolving home for " + name, out.error());
  std::string_view text = trimSpace(*out);
  size_t sep = text.find(": ");
  if (sep == std::string_view::npos) {
    return base::Fail("unexpected dscl output: " + std::string(text));
  }
  // Skips the two separator characters: in "NFSHomeDirectory: /Users/ann" sep is 16, so the path
  // starts at 18. The first ": " is the one used, so a later one stays part of the path.
  return std::string(text.substr(sep + 2));
}

base::Result<std::string> consoleUserHome(const Frameworks& fw, const std::string& dscl) {
  auto user = getConsoleUser(fw);
  if (!user) return base::Fail("no console user available");
  return dsclUserHome(user->name, dscl);
}

}  // namespace platform::darwin
