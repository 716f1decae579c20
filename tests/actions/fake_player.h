// A fake sound player for the action tests: a shell script first (and only) on PATH,
// under the name platform::Host::Default().SoundPlayer() picks, a private temporary directory, and
// a fake system tree (KORVALEN_SYSROOT) whose console is empty unless a test seats a user.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace actions_test {

class FakePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // macOS runs /usr/bin/afplay by its path, whatever PATH says: these tests would play
    // through the Mac's own player. The logic they cover is the same on every host and
    // runs on Linux.
    if (platform::Host::Default().SoundPlayer().program.starts_with('/'))
      GTEST_SKIP() << "this host runs its player by absolute path; no fake can stand in";
    testutil::MakeDirs(bin_);
    testutil::MakeDirs(tmp_);
    path_env_.emplace("PATH", bin_);
    tmpdir_env_.emplace("TMPDIR", tmp_);
    sysroot_env_.emplace("KORVALEN_SYSROOT", sysroot_);
    player_ = platform::Host::Default().SoundPlayer().program;
    as_user_.SetRoot(false);
  }

  // Puts the user with this uid at the console of the fake system tree, and names the
  // player the process would now choose.
  void SeatConsoleUser(uint32_t uid) {
    testutil::WriteFile(sysroot_ + "/run/systemd/seats/seat0",
                        "ACTIVE=1\nACTIVE_UID=" + std::to_string(uid) + "\n");
    player_ = platform::Host::Default().SoundPlayer().program;
  }

  // Installs the player; `body` runs under sh with the usual tools on its own PATH.
  // $LOG, $DIR are set: the argument log and the test's directory.
  void Player(std::string_view body) {
    testutil::WriteScript(bin_ + "/" + player_, "PATH=/usr/bin:/bin\nLOG='" + log_ + "'\nDIR='" +
                                                    dir_.path() + "'\n" + std::string(body));
  }
  // A player that records its argument, keeps a copy of what it was given, and exits 0.
  void RecordingPlayer() {
    Player("printf '%s\\n' \"$1\" >> \"$LOG\"\ncat -- \"$1\" > \"$DIR/played-$$\"\n");
  }

  // The arguments the player was run with, one per run.
  std::vector<std::string> Played() {
    std::vector<std::string> lines;
    std::istringstream in(testutil::ReadFile(log_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The contents the recording player copied, in no particular order.
  std::vector<std::string> PlayedBytes() {
    std::vector<std::string> out;
    for (const auto& n : Names(dir_.path(), "played-"))
      out.push_back(testutil::ReadFile(dir_.Join(n)));
    return out;
  }

  // Forgets earlier runs: the argument log, the copies and the temporary directory.
  void ClearRecords() {
    ::unlink(log_.c_str());
    for (const auto& n : Names(dir_.path(), "played-")) ::unlink(dir_.Join(n).c_str());
    for (const auto& n : TempFiles()) ::unlink((tmp_ + "/" + n).c_str());
  }

  // What is left in the temporary directory.
  std::vector<std::string> TempFiles() { return Names(tmp_, ""); }

  // Waits (bounded) until file exists; a synchronisation point with the player, not a
  // timing check.
  static bool WaitForFile(const std::string& file) {
    return testutil::WaitFor([&] { return ::access(file.c_str(), F_OK) == 0; },
                             std::chrono::seconds(20));
  }

  testutil::TempDir dir_;
  const std::string bin_ = dir_.Join("bin");
  const std::string tmp_ = dir_.Join("tmp");
  const std::string log_ = dir_.Join("played.log");
  const std::string sysroot_ = dir_.Join("root");
  std::string player_;
  // The real host, but a process that is not root: a configured file is played as
  // given (root with nobody at the console plays embedded sounds only).
  testutil::FakeHost as_user_;

 private:
  // The names in dir that begin with prefix.
  static std::vector<std::string> Names(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n.rfind(prefix, 0) == 0) out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }

  std::optional<testutil::ScopedEnv> path_env_;
  std::optional<testutil::ScopedEnv> tmpdir_env_;
  std::optional<testutil::ScopedEnv> sysroot_env_;
};

}  // namespace actions_test
