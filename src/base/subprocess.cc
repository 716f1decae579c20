#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace base {
namespace {

// The search path when the environment has none.
constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (n.find('/') != std::string::npos) {
    if (executable(n)) return n;
    return Fail(fmt::format("exec: \"{}\": {}", n, std::strerror(ENOENT)));
  }
  // Only absolute directories: an empty or relative entry would search the current
  // directory, where whoever controls it could plant a tool for a root daemon to run.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && *path != '\0' ? path : kDefaultPath;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!n.empty() && dir.starts_with('/')) {
      std::string candidate = fmt::format("{}/{}", dir, n);
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", n));
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    default: return ::strsignal(sig);
  }
}

Result<Subprocess> Subprocess::Start(std::string_view program,
                                     const std::vector<std::string>& args, SpawnOptions opts) {
  auto path = LookPath(program);
  if (!path) return Fail(path.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Subprocess p;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  UniqueFd* parent_ends[3] = {&p.in_, &p.out_, &p.err_};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Stdio::kPipe: {
        auto pipe = MakePipe();
        if (!pipe) {
          posix_spawn_file_actions_destroy(&actions);
          posix_spawnattr_destroy(&attr);
          return Fail(pipe.error());
        }
        if (fd == 0) {
          child_ends[fd] = std::move(pipe->first);
          *parent_ends[fd] = std::move(pipe->second);
        } else {
          child_ends[fd] = std::move(pipe->second);
          *parent_ends[fd] = std::move(pipe->first);
        }
        posix_spawn_file_actions_adddup2(&actions, child_ends[fd].get(), fd);
        break;
      }
    }
  }

  std::vector<char*> argv;
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error::FromErrno("fork/exec", *path, rc));
  p.pid_ = pid;
  return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      reaped_(o.reaped_) {}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    Kill(SIGKILL);
    (void)Wait();
  }
}

void Subprocess::Kill(int sig) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

Status Subprocess::Wait(std::stop_token st) {
  if (pid_ <= 0) return Fail("subprocess not started");
  if (reaped_) return Fail("wait: already waited");
  std::stop_callback on_stop(st, [this] { Kill(SIGKILL); });
  // Wait without reaping first, so a Kill racing with the exit can never hit a
  // recycled pid: the pid stays ours until reaped_ is set under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return Errno("wait");
  }
  int status = 0;
  {
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail("signal: " + SignalName(WTERMSIG(status)));
  return Fail("wait: unexpected status");
}

Result<std::string> Output(std::string_view program, const std::vector<std::string>& args,
                           std::stop_token st) {
  auto p = Subprocess::Start(program, args, {Stdio::kNull, Stdio::kPipe, Stdio::kInherit});
  if (!p) return Fail(p.error());
  std::string out;
  char buf[4096];
  std::stop_callback on_stop(st, [&p] { p->Kill(SIGKILL); });
  for (;;) {
    ssize_t n = ::read(p->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (auto w = p->Wait(st); !w) return Fail(w.error());
  return out;
}

Status Run(std::string_view program, const std::vector<std::string>& args, std::stop_token st,
           Stdio out, Stdio err) {
  auto p = Subprocess::Start(program, args, {Stdio::kNull, out, err});
  if (!p) return Fail(p.error());
  return p->Wait(st);
}

}  // namespace base
