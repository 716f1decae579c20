// The soak: the real daemon (`korvalen watch`) in a private HOME and system tree, many
// clients sending mixed commands as fast as it answers, broadcasts flowing to all of them
// and one client among them that never reads. Checks that every reply arrives, in order, with its
// id; that the daemon still answers afterwards; that its open descriptors return to where
// they were; and that a second identical round leaves its resident memory within 1 MiB
// of the first. Prints commands per second, memory and descriptors for each round.
//
//   korvalen_soak [--binary PATH] [--clients N] [--commands N] [--rounds N]
//
// Exits 0 when every check holds, 1 otherwise. Sounds go to a stand-in player that
// sleeps a second, so test events cost what a real alarm costs without making a sound.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string binary = KORVALEN_BINARY;
  int clients = 64;
  int commands = 10000;
  int rounds = 2;
};

std::atomic<bool> failed{false};

void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  failed = true;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
  }
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a reply that never comes ends the client instead of the soak
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Lines of one connection.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n', from_); nl != std::string::npos) {
        std::string line = buf_.substr(from_, nl - from_);
        from_ = nl + 1;
        if (from_ > 1 << 20) {
          buf_.erase(0, from_);
          from_ = 0;
        }
        return line;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t from_ = 0;
};

// One request and its reply, skipping broadcasts; empty when the reply is missing or is
// not the one for `id`.
std::string Ask(int fd, LineReader& in, const std::string& id, const std::string& cmd,
                const std::string& data, long* broadcasts) {
  std::string req = "{\"id\":\"" + id + "\",\"cmd\":\"" + cmd + "\"";
  if (!data.empty()) req += ",\"data\":" + data;
  req += "}\n";
  if (!SendAll(fd, req)) return "send failed";
  const std::string want = "{\"id\":\"" + id + "\",\"ok\":true";
  for (;;) {
    auto line = in.Next();
    if (!line) return "no reply";
    if (!line->starts_with("{\"id\":")) {
      ++*broadcasts;
      continue;
    }
    if (!line->starts_with(want)) return "unexpected reply: " + line->substr(0, 200);
    return "";
  }
}

long Rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Fds(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

bool Answers(const std::string& socket) {
  int fd = Connect(socket);
  if (fd < 0) return false;
  LineReader in(fd);
  long ignored = 0;
  bool ok = Ask(fd, in, "alive", "ping", "", &ignored).empty();
  ::close(fd);
  return ok;
}

struct RoundResult {
  double seconds = 0;
  long commands = 0;
  long broadcasts = 0;
  int errors = 0;
};

RoundResult RunRound(const Options& o, const std::string& socket, int round) {
  // The client that never reads, one of the o.clients: it asks once, then lets everything
  // pile up. The daemon serves at most 64 clients, so a stalled client on top of 64 busy
  // ones would rightly be refused.
  const int busy = o.clients - 1;
  int stalled = Connect(socket);
  if (stalled < 0 || !SendAll(stalled, "{\"id\":\"stalled\",\"cmd\":\"ping\"}\n")) {
    Fail("the never-reading client could not connect");
  }
  std::atomic<long> broadcasts{0};
  std::atomic<int> errors{0};
  // Every client is connected before the first command: one still starting
  // while the others already send would find thousands of broadcasts queued for it, and
  // the daemon rightly drops a client that far behind.
  std::latch connected(busy + 1);
  std::vector<std::thread> clients;
  for (int c = 0; c < busy; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect(socket);
      connected.arrive_and_wait();
      if (fd < 0) {
        Fail("client " + std::to_string(c) + " could not connect");
        ++errors;
        return;
      }
      LineReader in(fd);
      long seen = 0;
      for (int i = 0; i < o.commands; ++i) {
        std::string id = std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
        std::string cmd, data;
        switch (i % 6) {
          case 0:
            cmd = "ping";
            break;
          case 1:
            cmd = "status";
            break;
          case 2:
            cmd = "get_events", data = R"({"limit":5})";
            break;
          case 3:
            cmd = "test_event", data = R"({"trigger":"usb_connect"})";
            break;
          case 4:
            cmd = "arm";
            break;
          default:
            cmd = "disarm";
            break;
        }
        if (std::string err = Ask(fd, in, id, cmd, data, &seen); !err.empty()) {
          Fail("client " + std::to_string(c) + " command " + id + " (" + cmd + "): " + err);
          ++errors;
          break;
        }
      }
      broadcasts += seen;
      ::close(fd);
    });
  }
  connected.arrive_and_wait();
  auto start = Clock::now();
  for (auto& t : clients) t.join();
  RoundResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.commands = static_cast<long>(busy) * o.commands;
  r.broadcasts = broadcasts;
  r.errors = errors;
  if (stalled >= 0) ::close(stalled);
  return r;
}

// Waits (bounded) for the daemon's descriptors to settle at `want`; the last count.
int SettledFds(pid_t pid, int want) {
  int n = Fds(pid);
  for (auto end = Clock::now() + 15s; n != want && Clock::now() < end; n = Fds(pid)) {
    std::this_thread::sleep_for(100ms);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--binary")
      o.binary = argv[i + 1];
    else if (k == "--clients")
      o.clients = std::atoi(argv[i + 1]);
    else if (k == "--commands")
      o.commands = std::atoi(argv[i + 1]);
    else if (k == "--rounds")
      o.rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (o.clients < 2) {
    std::fprintf(stderr, "--clients counts the one that never reads: at least 2\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/korvalen-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string home = tmpl;
  ::chmod(home.c_str(), 0777);
  const std::string sys = home + "/sysroot";
  MakeDirs(sys + "/sys/class/power_supply/AC");
  MakeDirs(sys + "/sys/bus/usb/devices");
  WriteFile(sys + "/sys/class/power_supply/AC/type", "Mains\n");
  WriteFile(sys + "/sys/class/power_supply/AC/online", "1\n");
  MakeDirs(home + "/bin");
  for (const char* player : {"paplay", "pw-play", "aplay"}) {
    WriteFile(home + "/bin/" + player, "#!/bin/sh\nexec /bin/sleep 1\n", 0755);
  }
  const std::string socket = home + "/.korvalen/korvalen.sock";
  const std::string err_log = home + "/daemon.log";

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // As a person at the terminal would run it; root would look for a console user.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) < 0 || ::setgid(65534) < 0 || ::setuid(65534) < 0)) {
      ::_exit(126);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KORVALEN_SYSROOT", sys.c_str(), 1);
    ::setenv("PATH", (home + "/bin").c_str(), 1);
    ::execl(o.binary.c_str(), o.binary.c_str(), "watch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  for (auto end = Clock::now() + 20s; !up && Clock::now() < end;) {
    up = Answers(socket);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::fprintf(stderr, "daemon did not come up; its log is %s\n", err_log.c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }

  // The probe's connection is let go on the daemon's own time: settle first.
  int fds0 = Fds(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    if (int n = Fds(pid); n == fds0)
      break;
    else
      fds0 = n;
  }
  const long rss0 = Rss(pid);
  std::printf("soak: %d clients (%d x %d commands, one never reads), %d rounds; daemon pid %d\n",
              o.clients, o.clients - 1, o.commands, o.rounds, pid);
  std::printf("start: fds %d, rss %ld KiB\n", fds0, rss0);
  std::vector<long> rss;
  for (int round = 1; round <= o.rounds; ++round) {
    RoundResult r = RunRound(o, socket, round);
    bool alive = Answers(socket);
    // Settled after the probe too: a next round that came while the daemon still served
    // the probe would find one client too many.
    int fds = SettledFds(pid, fds0);
    long now = Rss(pid);
    rss.push_back(now);
    std::printf(
        "round %d: %ld commands in %.1f s = %.0f commands/s, %ld broadcasts read, %d errors; "
        "fds %d (start %d), rss %ld KiB, answers afterwards: %s\n",
        round, r.commands, r.seconds, static_cast<double>(r.commands) / r.seconds, r.broadcasts,
        r.errors, fds, fds0, now, alive ? "yes" : "NO");
    std::fflush(stdout);
    if (!alive) Fail("the daemon no longer answers after round " + std::to_string(round));
    if (fds != fds0) {
      Fail("descriptors did not return: " + std::to_string(fds) + " against " +
           std::to_string(fds0));
    }
  }
  if (rss.size() >= 2) {
    long growth = rss.back() - rss[rss.size() - 2];
    std::printf("rss growth over the last round: %ld KiB\n", growth);
    if (growth > 1024) Fail("resident memory grew by " + std::to_string(growth) + " KiB");
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::printf("daemon exit: %s\n",
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "0" : "abnormal");
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) Fail("the daemon did not exit cleanly");
  if (failed)
    std::printf("daemon log kept at %s\n", err_log.c_str());
  else
    std::filesystem::remove_all(home);
  std::printf("%s\n", failed ? "SOAK FAILED" : "soak passed");
  return failed ? 1 : 0;
}
