// The guard's owner: the one user a daemon guards for, and the one rule that answers
// every question of "whose" (the configuration, the event log, the control socket and
// who may use it, the output volume, the ring a `sensor` host hands out, the lock
// state, the status broadcasts).
//
// The owner is the last real user who logged in at the console: the user of a session
// of class "user" on the seat (linux), the console user that is not the login window
// (macOS). A login screen, nobody at the console, a text console without a session and
// a "switch user" under way keep the owner in force, so nobody at a locked machine can
// take the guard over, silence or disarm it by going to the login screen. Another real
// user who logs in becomes the new owner.
//
// A root daemon remembers the owner, and a copy of the owner's last loaded
// configuration, in its own directory, so a daemon started at boot with nobody logged in
// guards with that owner's settings (a home that stays encrypted until login cannot be
// read then).
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "platform/host.h"

namespace core {

// The error of a question about the owner when there has never been one.
inline const base::Error kNoOwner = base::Error::Sentinel("no guard owner yet");

class GuardOwner {
 public:
  // `state_dir`: where the owner is remembered (a root daemon's directory, which only
  // root may change); empty: nothing is remembered or read back. Reads what an earlier
  // run remembered there; with `remember` false writes nothing there (a command that
  // only asks whose configuration to show). `host` must outlive the owner.
  explicit GuardOwner(platform::Host& host, std::string state_dir = {}, bool remember = true);
  GuardOwner(const GuardOwner&) = delete;
  GuardOwner& operator=(const GuardOwner&) = delete;

  // Asks the host who is at the console and applies the rule; returns the owner then
  // (nullopt: there has never been one). A new owner is remembered at once. Cost: one
  // console query, and a small file write when the owner changes.
  std::optional<platform::ConsoleUserInfo> Decide();

  // The owner as last decided, without asking the host.
  std::optional<platform::ConsoleUserInfo> Current() const;

  // Whether the owner is at the console: their own session is the one in front of the
  // machine (the host's answer of this moment).
  bool Present();

  // The lock state of the guard, as the lock monitor wants it: 0 only while the owner's
  // own session is the active one at the console and unlocked; 1 while it is locked or
  // the owner is away (a login screen, another session, nobody at the console); -1 when
  // there has never been an owner, or the host cannot tell.
  int LockState();

  // The home of the owner; kNoOwner (wrapped) when there has never been one.
  base::Result<std::string> Home();

  // Keeps `c` as the copy a start with nobody logged in falls back on. Written only when
  // it differs from the copy kept; a failure is logged, never returned.
  void KeepConfig(const config::Config& c);
  // The copy kept by KeepConfig in this run or an earlier one; nullopt when there is
  // none or it does not read.
  std::optional<config::Config> KeptConfig();

 private:
  // Applies the rule to `at` (the console now); mu_ held. Returns whether it changed.
  bool applyLocked(const std::optional<platform::ConsoleUserInfo>& at);
  void rememberLocked();
  void loadRemembered();

  platform::Host& host_;
  const std::string state_dir_;
  const bool remember_;
  mutable std::mutex mu_;
  std::optional<platform::ConsoleUserInfo> owner_;
  std::string kept_config_;  // the copy as last written or read; mu_
};

// The owner's configuration: the store of `owner`'s home, whose saves hand the directory
// and the daemon's files to the owner.
config::Store OwnerStore(GuardOwner& owner);

}  // namespace core
