/*
 * Settles which user the guard belongs to and keeps that answer, with a copy of the user's
 * configuration, in the state directory across runs. Decide, Present and LockState ask the host
 * who is at the console before taking mu_, then pass the answer to applyLocked, which replaces
 * owner_ and writes it out when a different real user appears. Current and Home work from the last
 * decision without asking the host. The configuration copy travels separately through KeepConfig
 * and KeptConfig, which share kept_config_ to avoid rewriting identical text.
 */
#include "core/guard_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "core/console_user.h"

namespace core {
namespace {

constexpr const char* kOwnerFile = "owner.json";
constexpr const char* kConfigCopyFile = "owner-config.json";
// Both files are the daemon's own and small; a larger one is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

// A real user's session, one that can own the guard.
bool RealUser(const std::optional<platform::ConsoleUserInfo>& at) { return at && !at->greeter; }

}  // namespace

GuardOwner::GuardOwner(platform::Host& host, std::string state_dir, bool remember)
    : host_(host), state_dir_(std::move(state_dir)), remember_(remember) {
  loadRemembered();
}

// Runs from the constructor and leaves owner_ empty unless the whole record checks out, so a
// damaged file counts as no owner at all rather than half of one.
void GuardOwner::loadRemembered() {
  if (state_dir_.empty()) return;
  // O_NOFOLLOW refuses a state directory that is itself a symbolic link; the file is then reached
  // through this descriptor, and the joined path only serves messages.
  base::UniqueFd dir(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::string path = state_dir_ + "/" + kOwnerFile;
  auto text = base::ReadRegularAt(dir.get(), kOwnerFile, kMaxStateBytes, path);
  if (!text) {
    // A missing file is the normal state before any owner has been remembered, so it passes
    // without a warning.
    if (text.error().errnum() != ENOENT) {
      base::log::Warn("could not read the remembered owner", {{"error", text.error()}});
    }
    return;
  }
  auto json = base::json::Parse(*text);
  platform::ConsoleUserInfo user;
  // Presence and type are checked before the reads below, because get throws on a wrong type. A
  // negative or fractional uid is not an unsigned number and rejects the record.
  if (!json || !json->is_object() || !json->contains("uid") || !json->contains("gid") ||
      !json->contains("name") || !(*json)["uid"].is_number_unsigned() ||
      !(*json)["gid"].is_number_unsigned() || !(*json)["name"].is_string()) {
    base::log::Warn("remembered owner unreadable, ignored", {{"path", path}});
    return;
  }
  user.uid = (*json)["uid"].get<uint32_t>();
  user.gid = (*json)["gid"].get<uint32_t>();
  user.name = (*json)["name"].get<std::string>();
  std::lock_guard lock(mu_);
  owner_ = std::move(user);
}

// Called with mu_ held, so the file is written in the same order as owner_ changes. A failed write
// is only logged: the new owner stays in force for this run.
void GuardOwner::rememberLocked() {
  if (state_dir_.empty() || !remember_ || !owner_) return;
  base::UniqueFd dir(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    base::log::Warn("could not remember the owner",
                    {{"error", base::Errno("open", state_dir_).error()}});
    return;
  }
  nlohmann::json j = {{"uid", owner_->uid}, {"gid", owner_->gid}, {"name", owner_->name}};
  const std::string path = state_dir_ + "/" + kOwnerFile;
  if (auto st = base::ReplaceFileAt(dir.get(), kOwnerFile, j.dump() + "\n", {.mode = 0600}, path);
      !st) {
    base::log::Warn("could not remember the owner", {{"error", st.error()}});
  }
}

bool GuardOwner::applyLocked(const std::optional<platform::ConsoleUserInfo>& at) {
  if (!RealUser(at)) return false;
  // Name and gid count as well as uid, so a user whose gid goes from 20 to 30 under the same uid
  // is recorded afresh.
  if (owner_ && owner_->uid == at->uid && owner_->name == at->name && owner_->gid == at->gid) {
    return false;
  }
  platform::ConsoleUserInfo user = *at;
  user.greeter = false;
  owner_ = std::move(user);
  base::log::Info("guard owner", {{"user", owner_->name}, {"uid", owner_->uid}});
  rememberLocked();
  return true;
}

std::optional<platform::ConsoleUserInfo> GuardOwner::Decide() {
  const std::optional<platform::ConsoleUserInfo> at = host_.ConsoleUser();
  std::lock_guard lock(mu_);
  applyLocked(at);
  return owner_;
}

std::optional<platform::ConsoleUserInfo> GuardOwner::Current() const {
  std::lock_guard lock(mu_);
  return owner_;
}

bool GuardOwner::Present() {
  const std::optional<platform::ConsoleUserInfo> at = host_.ConsoleUser();
  std::lock_guard lock(mu_);
  applyLocked(at);
  // applyLocked has just made any real user at the console the owner, so the answer is false
  // exactly when a login screen or nobody is there, even though owner_ is kept.
  return RealUser(at) && owner_ && owner_->uid == at->uid;
}

int GuardOwner::LockState() {
  const std::optional<platform::ConsoleUserInfo> before = host_.ConsoleUser();
  {
    std::lock_guard lock(mu_);
    applyLocked(before);
    if (!owner_) return -1;
    if (!RealUser(before) || before->uid != owner_->uid) return 1;  // away
  }
  // Asked with mu_ released, so a slow host does not hold up other callers; the console is
  // therefore compared again afterwards. A -1 from the host passes through unchanged.
  const int locked = host_.IsScreenLocked();
  // The answer is the active session's; had the console changed hands meanwhile, it
  // could be a login screen's "unlocked". Away is the safe reading of such a moment.
  if (host_.ConsoleUser() != before) return 1;
  return locked;
}

base::Result<std::string> GuardOwner::Home() {
  std::optional<platform::ConsoleUserInfo> owner = Current();
  if (!owner) return base::Wrapped("resolving home directory", kNoOwner);
  return host_.UserHome(owner->name);
}

void GuardOwner::KeepConfig(const config::Config& c) {
  if (state_dir_.empty() || !remember_) return;
  std::string text = config::Encode(c, 2) + "\n";
  std::lock_guard lock(mu_);
  // The text ends in a newline and so never equals the initial empty kept_config_: the first call
  // of a run writes unless KeptConfig has already loaded the same text.
  if (text == kept_config_) return;
  base::UniqueFd dir(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string path = state_dir_ + "/" + kConfigCopyFile;
  base::Status st =
      dir.valid() ? base::ReplaceFileAt(dir.get(), kConfigCopyFile, text, {.mode = 0600}, path)
                  : base::Status(base::Errno("open", state_dir_));
  if (!st) {
    base::log::Warn("could not keep a copy of the owner's config", {{"error", st.error()}});
    return;
  }
  // Set only after a successful write, so a failed one is tried again on the next call even if the
  // configuration is unchanged.
  kept_config_ = std::move(text);
}

// Does not look at remember_, so an instance that writes nothing can still read the copy an
// earlier run left.
std::optional<config::Config> GuardOwner::KeptConfig() {
  if (state_dir_.empty()) return std::nullopt;
  base::UniqueFd dir(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  const std::string path = state_dir_ + "/" + kConfigCopyFile;
  auto text = base::ReadRegularAt(dir.get(), kConfigCopyFile, kMaxStateBytes, path);
  if (!text) return std::nullopt;
  auto c = config::Decode(*text, path);
  if (!c) {
    base::log::Warn("kept copy of the owner's config unusable", {{"error", c.error()}});
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  kept_config_ = *text;
  return *c;
}

// Both callbacks hold a reference, so `owner` must outlive the store. Each looks up the owner when
// it is called, so the store follows a change of owner.
config::Store OwnerStore(GuardOwner& owner) {
  return config::Store([&owner] { return owner.Home(); },
                       [&owner](const std::string& dir) -> base::Status {
                         auto user = owner.Current();
                         if (!user) return base::Fail(kNoOwner);
                         return ChownToUser(dir, *user);
                       });
}

}  // namespace core
