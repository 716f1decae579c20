/*
 * Sets up and undoes the surroundings tests need: temporary directories, environment variables,
 * captured log lines, files and child processes. The scoped types save or create state in their
 * constructor and restore or remove it in their destructor, so overlapping ones must end in
 * reverse order. RunProcess runs a separate program and collects its output through a TempDir,
 * while ForkAs runs a function in a fork under another user. RunAs pairs that fork with WaitChild
 * at once; DirSwapAttacker keeps its child running until Stop closes a pipe.
 */
#include "support/test_util.h"

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/dirs.h"
#include "base/log.h"

namespace testutil {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    // Checks once more, so a condition that came true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = base::TempDir() + "/korvalen-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw, which in a destructor would end the test
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate v; old_ stays empty for an unset
  // variable, so the destructor unsets it instead of leaving it set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

LogCapture::LogCapture(bool verbose) : old_verbose_(base::log::Verbose()) {
  base::log::SetVerbose(verbose);
  base::log::SetSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  base::log::SetSink(nullptr);
  base::log::SetVerbose(old_verbose_);
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() {
  std::string all;
  for (const auto& l : Lines()) all += l;
  return all;
}

bool LogCapture::Has(std::initializer_list<std::string_view> parts) {
  for (const auto& line : Lines()) {
    bool all = true;
    // The parts may stand in any order and may overlap.
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives "", the same as an empty one.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closed before the mode is set and the file is used: Linux refuses to execute a file still open
  // for writing.
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body), 0755);
}

}  // namespace testutil

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testutil {

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  TempDir dir;
  // Files rather than pipes: the child can write any amount while the parent only waits, with no
  // full pipe to block it.
  std::string out_path = dir.Join("out"), err_path = dir.Join("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& o : env) {
      // Compares names including the '=', so "HOME=/x" replaces "HOME=/root" but leaves
      // "HOMEDIR=/y".
      overridden |= entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
    }
    if (!overridden) envs.push_back(entry);
  }
  for (const auto& o : env) envs.push_back(o);
  std::vector<char*> envp, args;
  // These pointers refer into envs, which must not change until the spawn.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  ProcessResult r;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

pid_t ForkAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The user id goes last, since giving up root first would make the other two calls fail.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  return pid;
}

pid_t ForkAsNobody(const std::function<int()>& fn) { return ForkAs(kNobody, kNobody, fn); }
int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

DirSwapAttacker::DirSwapAttacker(std::string dir, std::vector<std::string> targets)
    : dir_(std::move(dir)) {
  int stop[2];
  if (::pipe(stop) != 0) std::abort();
  // Worked out before the fork, as the child should make only system calls.
  std::string home = std::filesystem::path(dir_).parent_path();
  pid_ = ForkAsNobody([&] {
    ::close(stop[1]);
    char moved[4096];
    for (int i = 0; i < 10000000; ++i) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) break;  // the write end closed
      // The loop index gives each moved entry a new name, so no rename lands on an earlier one.
      std::snprintf(moved, sizeof moved, "%s/moved.%d", home.c_str(), i);
      if (::rename(dir_.c_str(), moved) != 0) continue;
      struct stat st;
      if (::lstat(moved, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::unlink(moved);  // our own link, moved aside so the process tries again
      } else {
        (void)::symlink(targets[static_cast<size_t>(i) % targets.size()].c_str(), dir_.c_str());
      }
    }
    return 0;
  });
  ::close(stop[0]);
  stop_fd_ = stop[1];
}

int DirSwapAttacker::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (stop_fd_ < 0) return status_;
  ::close(stop_fd_);
  stop_fd_ = -1;
  // The child must be gone before the check below, or it could plant another link afterwards.
  status_ = WaitChild(pid_);
  struct stat st;
  if (::lstat(dir_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(dir_.c_str());
  return status_;
}

int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = ForkAs(uid, gid, fn);
  if (pid < 0) return -1;
  int status = WaitChild(pid);
  // Only results from 0 to 128 other than 100 come back unchanged: fn returning 137 looks like a
  // child killed by signal 9 (128 + 9) and gives -1.
  return status == 100 || status > 128 ? -1 : status;
}

}  // namespace testutil
