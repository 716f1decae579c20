// A private system-like D-Bus with a stand-in systemd-logind on it, for the keep-awake
// tests: a real dbus-daemon, and tests/data/logind_standin.py (python3-dbus and
// python3-gi) owning org.freedesktop.login1 and answering Inhibit with a pipe whose
// closing it records. Point a process at it with DBUS_SYSTEM_BUS_ADDRESS=Address().
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace testutil {

class LogindStandIn {
 public:
  // Why the stand-in cannot run here (no dbus-daemon, no python3 with the dbus and gi
  // modules), or nullopt when it can.
  static std::optional<std::string> Unavailable();

  // Starts the bus and the service and waits until the name is owned; Started() says
  // whether that worked.
  LogindStandIn();
  // Ends both processes.
  ~LogindStandIn();
  LogindStandIn(const LogindStandIn&) = delete;
  LogindStandIn& operator=(const LogindStandIn&) = delete;

  bool Started() const { return started_; }
  const std::string& Address() const { return address_; }
  std::string Env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }

  // Every Inhibit call so far, "what|who|why|mode" each.
  std::vector<std::string> Inhibits();
  // How many locks have been released (every copy of their descriptor closed).
  int Released();
  // Locks taken and not released.
  int Held() { return static_cast<int>(Inhibits().size()) - Released(); }

 private:
  std::vector<std::string> lines();

  TempDir dir_;
  std::string address_;
  std::string log_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  bool started_ = false;
};

}  // namespace testutil
