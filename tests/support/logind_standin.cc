/*
 * Runs two child processes, a message bus and a Python service on it, and reads what the service
 * did from a log file. The constructor writes the bus configuration, starts the bus, waits for its
 * socket, starts the service and waits for a "ready" line in the log. Inhibits and Released then
 * parse that log afresh on each call, so the file is the channel back from the service.
 */
#include "support/logind_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace testutil {
namespace {

// Debian's python3 carries the packaged modules; another one on PATH may not.
std::optional<std::string> python() {
  for (const char* p : {"/usr/bin/python3", "python3"}) {
    // Actually runs the imports, so an interpreter that lacks one of the modules is passed over.
    if (RunProcess({p, "-c", "import dbus, dbus.mainloop.glib; from gi.repository import GLib"})
            .status == 0) {
      return std::string(p);
    }
  }
  return std::nullopt;
}

std::optional<std::string> dbusDaemon() {
  for (const char* p : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& err_path) {
  // Made before forking: the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent returns here, also with -1 when fork failed, which end() later ignores.
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(err, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void end(pid_t pid) {
  // The pid members start at -1, and kill with -1 would signal every process this one may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::optional<std::string> LogindStandIn::Unavailable() {
  if (!dbusDaemon()) return "dbus-daemon not installed (Debian package dbus)";
  if (!python()) return "python3 with the dbus and gi modules not found (python3-dbus, python3-gi)";
  return std::nullopt;
}

LogindStandIn::LogindStandIn() {
  auto daemon = dbusDaemon();
  auto py = python();
  if (!daemon || !py) return;
  const std::string socket = dir_.Join("system_bus_socket");
  address_ = "unix:path=" + socket;
  log_ = dir_.Join("standin.log");
  WriteFile(dir_.Join("bus.conf"),
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>" +
                address_ +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_destination=\"*\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  // The daemon under test may run as another user: it must reach the socket.
  ::chmod(dir_.path().c_str(), 0755);
  // --nofork keeps the daemon our direct child, so bus_ is the pid that end() signals and waits
  // for.
  bus_ = spawn({*daemon, "--config-file=" + dir_.Join("bus.conf"), "--nofork", "--nopidfile"},
               dir_.Join("bus.err"));
  // The service needs the socket to connect to. On a timeout started_ stays false, and the
  // destructor still ends the bus.
  if (!WaitFor([&] { return ::access(socket.c_str(), F_OK) == 0; })) return;
  service_ = spawn({*py, std::string(KORVALEN_TEST_DATA) + "/logind_standin.py", address_, log_},
                   dir_.Join("standin.err"));
  started_ = WaitFor([&] {
    for (const auto& l : lines()) {
      if (l == "ready") return true;
    }
    return false;
  });
}

LogindStandIn::~LogindStandIn() {
  end(service_);
  end(bus_);
}

std::vector<std::string> LogindStandIn::lines() {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(log_));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> LogindStandIn::Inhibits() {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    if (!l.starts_with("inhibit ")) continue;
    // Skips the 8 characters of "inhibit " and the word after them: in "inhibit 7 a|b|c|d" the
    // space is at 9 and the result starts at 10.
    auto space = l.find(' ', 8);
    out.push_back(l.substr(space + 1));
  }
  return out;
}

int LogindStandIn::Released() {
  int n = 0;
  for (const auto& l : lines()) n += l.starts_with("released ") ? 1 : 0;
  return n;
}

}  // namespace testutil
