/*
 * Launches child programs and turns how they end into a Status. Start resolves the program,
 * prepares pipes, arguments and environment, then launches through posix_spawn, or through
 * forkExecAs when credentials or inherited descriptors are asked for. Kill and Wait share mu_ and
 * reaped_, so signalling stops once the pid has been given back to the system. Run is Start
 * followed by Wait; Output also drains the child's standard output between the two.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace base {
namespace {

// The search path when the environment has none.
constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace

// A name with a slash is checked as it stands; otherwise the first absolute PATH entry holding a
// match wins. With PATH=bin::/usr/bin:/bin, "bin" and the empty entry are skipped and /usr/bin is
// tried before /bin.
Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto executable = [](const std::string& p) {
    struct stat st;
    // Directories usually carry execute permission too, so access alone would accept them; hence
    // the regular-file test.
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
    // Without a further colon, substr takes all that remains, so the last entry is still tried
    // before the loop breaks.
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

// The listed signals read the same on every platform; the rest take strsignal's wording, which
// depends on the C library.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    default:
      return ::strsignal(sig);
  }
}

namespace {

// The signals a child starts with default handling of; the daemon ignores or catches them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT};

// Where a child's standard stream comes from: kNullFd, kInheritFd or a descriptor.
constexpr int kNullFd = -2;
// Both markers are negative, so neither can be mistaken for a real descriptor.
constexpr int kInheritFd = -1;

// fork, switch identity (when `creds` is set), exec: posix_spawn can neither change
// credentials nor portably pass a descriptor on under its own number. Between fork and
// exec the child makes async-signal-safe calls only (another thread may have held a
// lock at the fork) and reports a failure as its errno through a close-on-exec pipe.
Result<pid_t> forkExecAs(const std::string& path, char* const argv[], char* const envp[],
                         const int stdio[3], const Credentials* creds, bool own_group,
                         const std::vector<int>& inherit) {
  auto status = MakePipe();
  if (!status) return Fail(status.error());
  // Signals stay blocked across the fork so that no handler of ours runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    int report = status->second.get();
    // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise be written twice.
    auto fail = [report](int err) {
      while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    for (int fd = 0; fd < 3; ++fd) {
      int from = stdio[fd];
      if (from == kInheritFd) continue;
      if (from == kNullFd) {
        // Close-on-exec disposes of this extra descriptor at the exec; the copy dup2 makes on the
        // stream's number doesn't carry the flag.
        from = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (from < 0) fail(errno);
      }
      if (from == fd) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
        // would vanish at the exec. Clearing the flag keeps it.
        if (::fcntl(fd, F_SETFD, 0) < 0) fail(errno);
      } else if (::dup2(from, fd) < 0) {
        fail(errno);
      }
    }
    // An ignored signal stays ignored across exec, so the defaults must be restored by hand. This
    // comes before the mask is emptied below, or a pending signal could still run one of the
    // parent's handlers in the child.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s : kDefaultSignals) ::sigaction(s, &dfl, nullptr);
    for (int fd : inherit) {
      if (::fcntl(fd, F_SETFD, 0) < 0) fail(errno);
    }
    // Done before the exec, which the parent waits for, so the group already exists when Start
    // returns and Kill can address it.
    if (own_group && ::setpgid(0, 0) < 0) fail(errno);
    if (creds != nullptr) {
#ifdef __APPLE__
      if (::setgroups(static_cast<int>(creds->groups.size()), creds->groups.data()) < 0)
        fail(errno);
#else
      if (::setgroups(creds->groups.size(), creds->groups.data()) < 0) fail(errno);
#endif
      // The uid goes last: once root is given up, the process may no longer change its groups or
      // gid.
      if (::setgid(creds->gid) < 0) fail(errno);
      if (::setuid(creds->uid) < 0) fail(errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv, envp);
    // Reached only when execve fails, since a successful exec doesn't return.
    fail(errno);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(Error::FromErrno("fork/exec", path, fork_errno));
  // The parent must drop its own write end, or the read below would never see end-of-file after a
  // successful exec.
  status->second.Reset();
  int err = 0;
  ssize_t n;
  // Blocks until the child has either exec'd (end-of-file, n == 0) or sent the errno of the step
  // that failed.
  while ((n = ::read(status->first.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the exec closed the pipe
  // The caller gets no pid on this path, so the failed child is reaped here; otherwise it would
  // stay a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(Error::FromErrno("fork/exec", path, n == sizeof err ? err : EIO));
}

}  // namespace

Result<Subprocess> Subprocess::Start(std::string_view program, const std::vector<std::string>& args,
                                     SpawnOptions opts) {
  auto path = LookPath(program);
  if (!path) return Fail(path.error());

  Subprocess p;
  // These are local so that the parent's copies of the child's ends close when Start returns. A
  // write end left open here would keep a reader of the child's output from ever seeing
  // end-of-file.
  UniqueFd child_ends[3];
  int stdio[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  UniqueFd* parent_ends[3] = {&p.in_, &p.out_, &p.err_};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::kInherit:
        stdio[fd] = kInheritFd;
        break;
      case Stdio::kNull:
        stdio[fd] = kNullFd;
        break;
      case Stdio::kPipe: {
        auto pipe = MakePipe();
        if (!pipe) return Fail(pipe.error());
        // A pipe's first descriptor is read from and its second written to. The child reads its
        // standard input but writes the other two streams, so the ends swap.
        if (fd == 0) {
          child_ends[fd] = std::move(pipe->first);
          *parent_ends[fd] = std::move(pipe->second);
        } else {
          child_ends[fd] = std::move(pipe->second);
          *parent_ends[fd] = std::move(pipe->first);
        }
        stdio[fd] = child_ends[fd].get();
        break;
      }
    }
  }

  std::vector<char*> argv;
  std::string argv0(program);
  argv.push_back(argv0.data());
  // exec wants mutable char pointers, hence the copies. argv points into these strings, so the
  // vector must not change until the child is launched.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_copies;
  std::vector<char*> envp;
  char** child_env = environ;
  if (opts.env) {
    // An empty list still replaces the environment, with nothing in it; only an unset opts.env
    // passes ours on.
    env_copies = *opts.env;
    for (auto& e : env_copies) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  if (opts.credentials || !opts.inherit_fds.empty()) {
    // Null when only descriptors are to be inherited: the child then keeps our identity.
    const Credentials* creds = opts.credentials ? &*opts.credentials : nullptr;
    auto pid = forkExecAs(*path, argv.data(), child_env, stdio, creds, opts.own_process_group,
                          opts.inherit_fds);
    if (!pid) return Fail(pid.error());
    p.pid_ = *pid;
    p.group_ = opts.own_process_group;
    return p;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : kDefaultSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask, default set and group stored in attr take effect only when the matching flag is set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  for (int fd = 0; fd < 3; ++fd) {
    if (stdio[fd] == kNullFd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (stdio[fd] != kInheritFd) {
      posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
    }
  }

  pid_t pid;
  // posix_spawn returns the error number itself, so rc, not errno, goes into the error.
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error::FromErrno("fork/exec", *path, rc));
  p.pid_ = pid;
  p.group_ = opts.own_process_group;
  return p;
}

// A mutex can't be moved, so the new object starts with its own, and nothing here takes o's lock:
// no other thread may be using o. Setting o.pid_ to -1 keeps its destructor from killing the child
// that has just changed hands.
Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      reaped_(o.reaped_),
      group_(o.group_) {}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    Kill(SIGKILL);
    (void)Wait();
  }
}

void Subprocess::Kill(int sig) {
  std::lock_guard lock(mu_);
  // The pid check matters beyond tidiness: kill with pid -1 signals every process we are permitted
  // to reach.
  if (pid_ <= 0 || reaped_) return;
  // The group is the child's own from its start (set before its program ran), so
  // -pid_ names nobody else's processes.
  if (group_ && ::kill(-pid_, sig) == 0) return;
  ::kill(pid_, sig);
}

Status Subprocess::Wait(std::stop_token st) {
  if (pid_ <= 0) return Fail("subprocess not started");
  if (reaped_) return Fail("wait: already waited");
  // If stop was already requested, Kill runs right here in the constructor. The callback's
  // destructor waits for a Kill in progress on another thread, and Kill takes mu_, so mu_ must not
  // be held when this function returns; hence the inner scope below.
  std::stop_callback on_stop(st, [this] { Kill(SIGKILL); });
  // Wait without reaping first, so a Kill racing with the exit can never hit a
  // recycled pid: the pid stays ours until reaped_ is set under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return Errno("wait");
  }
  int status = 0;
  {
    // The child has already ended, so this waitpid returns at once and holding the lock doesn't
    // hold up Kill.
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Exit code 3 gives "exit status 3"; death by SIGKILL, as after a stop, gives "signal: killed".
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
  // Wait installs its own callback only after the loop below, so this one is needed to end a read
  // blocked on a silent child. Both may fire; Kill does nothing once the child is reaped.
  std::stop_callback on_stop(st, [&p] { p->Kill(SIGKILL); });
  for (;;) {
    // Reading must come before Wait: a child that fills the pipe blocks in its write and would
    // never exit.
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
  return Run(program, args, SpawnOptions{Stdio::kNull, out, err}, st);
}

Status Run(std::string_view program, const std::vector<std::string>& args, const SpawnOptions& opts,
           std::stop_token st) {
  auto p = Subprocess::Start(program, args, opts);
  if (!p) return Fail(p.error());
  return p->Wait(st);
}

}  // namespace base
