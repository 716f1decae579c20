/*
 * Runs the program under test as a child process and talks to it the way a client would, over a
 * Unix socket carrying one JSON value per line. The child's stdout comes back through a pipe and
 * its stderr goes to a temporary file, so a test can read both. Pipe and socket input share one
 * line reader, which keeps unfinished text in a buffer owned by the caller between calls. The
 * child's exit status is cached once it has been reaped, and later calls and the destructor rely
 * on that cache.
 */
#include "support/daemon_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "support/test_util.h"

extern char** environ;

namespace testutil {
namespace {

// Reads one line from fd into buf within the timeout.
std::optional<std::string> ReadLine(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is served before the clock or the descriptor is looked at. If one read brings
    // "a\nb", this call returns "a" and "b" stays in buf until its newline arrives.
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll both loop back, and the deadline check above decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  (void)base::SetFdFlags(fd, false);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the last zero from the initializer, so the
  // path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::optional<std::pair<uid_t, gid_t>> as_user) {
  int out[2];
  if (::pipe(out) < 0) return;
  for (int fd : out) (void)base::SetFdFlags(fd, false);
  char tmpl[] = "/tmp/korvalen-daemon-err-XXXXXX";
  int err = ::mkstemp(tmpl);
  err_path_ = tmpl;
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Names are compared with their '=' included, so "HOME=/b" replaces "HOME=/a" but leaves
    // "HOMEX=1" alone.
    bool overridden = false;
    for (const auto& o : env)
      overridden |= entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
    if (!overridden) envs.push_back(entry);
  }
  for (const auto& o : env) envs.push_back(o);
  std::vector<std::string> argv = {KorvalenBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // These arrays point into the strings of argv and envs, which must not change until execve has
  // used them. Both lists need a closing null pointer.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Groups go first and the user ID last, because a process that has given up root may no longer
    // change its groups.
    if (as_user) {
      if (::setgroups(0, nullptr) < 0 || ::setgid(as_user->second) < 0 ||
          ::setuid(as_user->first) < 0) {
        ::_exit(126);
      }
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  out_fd_ = out[0];
}

Daemon::~Daemon() {
  // A negative status_ means the child has not been reaped. After reaping, the pid may belong to
  // another process, so it must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

std::optional<std::string> Daemon::NextLine(std::chrono::milliseconds timeout) {
  return ReadLine(out_fd_, buf_, timeout);
}

std::optional<nlohmann::json> Daemon::NextMatching(
    const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds timeout) {
  // Lines that are skipped use up the same time budget, since each read gets only what is left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = NextLine(left);
    if (!line) return std::nullopt;
    auto v = nlohmann::json::parse(*line, nullptr, false);
    if (!v.is_discarded() && pred(v)) return v;
  }
}

// Blocks until the child exits, however long its shutdown takes.
int Daemon::Terminate() {
  if (status_ >= 0) return status_;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // A normal exit with code 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

int Daemon::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // status_ is still unset here, so a later call or the destructor can reap the child.
  return -1;
}

void Daemon::CloseStdout() {
  if (out_fd_ >= 0) ::close(out_fd_);
  // Resetting to -1 keeps the destructor from closing the descriptor again.
  out_fd_ = -1;
}

std::string Daemon::Stderr() const { return ReadFile(err_path_); }

namespace {

std::optional<nlohmann::json> request(const std::string& socket_path, const nlohmann::json& req,
                                      std::vector<nlohmann::json>* broadcasts) {
  int fd = Connect(socket_path);
  if (fd < 0) return std::nullopt;
  std::string line = req.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string buf;
  std::optional<nlohmann::json> reply;
  while (auto l = ReadLine(fd, buf, std::chrono::seconds(10))) {
    auto v = nlohmann::json::parse(*l, nullptr, false);
    if (v.is_discarded()) continue;
    // The "ok" key alone marks the reply; other JSON read before it counts as a broadcast.
    if (v.contains("ok")) {
      reply = v;
      break;
    }
    if (broadcasts) broadcasts->push_back(v);
  }
  ::close(fd);
  return reply;
}

}  // namespace

std::optional<nlohmann::json> Request(const std::string& socket_path, const std::string& cmd) {
  return request(socket_path, {{"id", "t-1"}, {"cmd", cmd}}, nullptr);
}

std::optional<nlohmann::json> Request(const std::string& socket_path, const std::string& cmd,
                                      const nlohmann::json& data,
                                      std::vector<nlohmann::json>* broadcasts) {
  return request(socket_path, {{"id", "t-1"}, {"cmd", cmd}, {"data", data}}, broadcasts);
}

Listener::Listener(const std::string& socket_path) : fd_(Connect(socket_path)) {}
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns nullopt for a timeout, a closed connection and a line that is not JSON alike.
std::optional<nlohmann::json> Listener::Next(std::chrono::milliseconds timeout) {
  auto line = ReadLine(fd_, buf_, timeout);
  if (!line) return std::nullopt;
  auto v = nlohmann::json::parse(*line, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A socket file can exist with nobody listening, so only a successful connect counts as ready.
    int fd = Connect(path);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testutil
