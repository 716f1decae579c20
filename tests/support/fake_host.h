// A platform::Host for tests. Each query answers from the function a test set for it,
// and forwards to the real host (platform::Host::Default(), or the one given) when none
// is set, so a test fakes only what it is about. A test that needs more than an answer
// may also derive from it and override a method.
//
// Set the answers before handing the host to the code under test; the functions are
// then called from whichever threads that code uses, so they must be safe to call from
// there (an atomic or a queue for an answer that changes during the test).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.h"

namespace testutil {

class FakeHost : public platform::Host {
 public:
  explicit FakeHost(platform::Host& target = platform::Host::Default()) : target_(target) {}

  std::function<std::optional<platform::ConsoleUserInfo>()> ConsoleUserAnswer;
  std::function<bool(std::stop_token, const std::function<void()>&)> WatchConsoleAnswer;
  std::function<base::Result<std::string>(const std::string& name)> UserHomeAnswer;
  std::function<bool()> IsRootAnswer;
  std::function<std::string()> DaemonDirAnswer;
  std::function<int()> ScreenLockAnswer;
  std::function<int()> PowerSourceAnswer;
  std::function<int()> ClamshellAnswer;
  std::function<bool(std::stop_token, const std::function<void(platform::Host::LidNotice)>&)>
      LidWatchAnswer;
  std::function<int(platform::usb_device_info*, int)> USBAnswer;
  std::function<std::unique_ptr<sensor::Reader>()> ReaderAnswer;
  std::function<platform::LoginStream()> LoginStreamAnswer;
  std::function<platform::SoundPlayback()> SoundPlayerAnswer;
  std::function<base::Result<platform::OutputVolume>(
      const std::optional<platform::ConsoleUserInfo>& owner)>
      GetOutputVolumeAnswer;
  std::function<base::Status(const platform::OutputVolume&)> SetOutputVolumeAnswer;
  std::function<base::Result<std::unique_ptr<platform::AwakeHold>>(const std::string&)>
      HoldAwakeAnswer;
  std::function<bool(const std::string&)> ClearLeftoverAwakeHoldAnswer;
  std::function<std::optional<platform::BatteryReading>()> BatteryAnswer;

  // Shorthands for fixed answers.
  void SetRoot(bool root) {
    IsRootAnswer = [root] { return root; };
  }
  void SetConsoleUser(std::optional<platform::ConsoleUserInfo> user) {
    ConsoleUserAnswer = [user = std::move(user)] { return user; };
  }

  platform::HostKind Kind() override { return target_.Kind(); }
  std::optional<platform::ConsoleUserInfo> ConsoleUser() override {
    return ConsoleUserAnswer ? ConsoleUserAnswer() : target_.ConsoleUser();
  }
  bool WatchConsole(std::stop_token st, const std::function<void()>& onChange) override {
    return WatchConsoleAnswer ? WatchConsoleAnswer(std::move(st), onChange)
                              : target_.WatchConsole(std::move(st), onChange);
  }
  base::Result<std::string> UserHome(const std::string& name) override {
    return UserHomeAnswer ? UserHomeAnswer(name) : target_.UserHome(name);
  }
  std::string RootHome() override { return target_.RootHome(); }
  std::string DaemonDir() override {
    return DaemonDirAnswer ? DaemonDirAnswer() : target_.DaemonDir();
  }
  platform::ServiceManager ServiceManagerKind() override { return target_.ServiceManagerKind(); }
  bool IsRoot() override { return IsRootAnswer ? IsRootAnswer() : target_.IsRoot(); }
  int IsScreenLocked() override {
    return ScreenLockAnswer ? ScreenLockAnswer() : target_.IsScreenLocked();
  }
  int PowerSourceType() override {
    return PowerSourceAnswer ? PowerSourceAnswer() : target_.PowerSourceType();
  }
  int ClamshellState() override {
    return ClamshellAnswer ? ClamshellAnswer() : target_.ClamshellState();
  }
  bool WatchLid(std::stop_token st,
                const std::function<void(platform::Host::LidNotice)>& onNotice) override {
    return LidWatchAnswer ? LidWatchAnswer(std::move(st), onNotice)
                          : target_.WatchLid(std::move(st), onNotice);
  }
  int ListUSBDevices(platform::usb_device_info* devices, int capacity) override {
    return USBAnswer ? USBAnswer(devices, capacity) : target_.ListUSBDevices(devices, capacity);
  }
  std::unique_ptr<sensor::Reader> NewAccelerometerReader() override {
    return ReaderAnswer ? ReaderAnswer() : target_.NewAccelerometerReader();
  }
  platform::LoginStream FailedLoginStream() override {
    return LoginStreamAnswer ? LoginStreamAnswer() : target_.FailedLoginStream();
  }
  platform::SoundPlayback SoundPlayer() override {
    return SoundPlayerAnswer ? SoundPlayerAnswer() : target_.SoundPlayer();
  }
  base::Result<platform::OutputVolume> GetOutputVolume(
      const std::optional<platform::ConsoleUserInfo>& owner) override {
    return GetOutputVolumeAnswer ? GetOutputVolumeAnswer(owner) : target_.GetOutputVolume(owner);
  }
  base::Status SetOutputVolume(const platform::OutputVolume& volume) override {
    return SetOutputVolumeAnswer ? SetOutputVolumeAnswer(volume) : target_.SetOutputVolume(volume);
  }
  base::Result<std::unique_ptr<platform::AwakeHold>> HoldAwake(
      const std::string& state_dir) override {
    return HoldAwakeAnswer ? HoldAwakeAnswer(state_dir) : target_.HoldAwake(state_dir);
  }
  bool ClearLeftoverAwakeHold(const std::string& state_dir) override {
    return ClearLeftoverAwakeHoldAnswer ? ClearLeftoverAwakeHoldAnswer(state_dir)
                                        : target_.ClearLeftoverAwakeHold(state_dir);
  }
  std::optional<platform::BatteryReading> Battery() override {
    return BatteryAnswer ? BatteryAnswer() : target_.Battery();
  }

 private:
  platform::Host& target_;
};

}  // namespace testutil
