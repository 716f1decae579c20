// Small helpers shared by the tests: temporary directories, environment overrides, log
// capture and file helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A wall-clock time as tests compare it: its count since the epoch, in the clock's own
// unit. gtest would print a system_clock time point through libc++'s calendar
// formatting, which macOS offers only from 13.4; a duration prints everywhere.
inline std::chrono::system_clock::duration SinceEpoch(std::chrono::system_clock::time_point t) {
  return t.time_since_epoch();
}
inline std::vector<std::chrono::system_clock::duration> SinceEpoch(
    const std::vector<std::chrono::system_clock::time_point>& ts) {
  std::vector<std::chrono::system_clock::duration> out;
  for (auto t : ts) out.push_back(t.time_since_epoch());
  return out;
}

// Polls `pred` until it holds; false once `within` of real time has passed. The bound
// turns a hang into a failure; it is never a measurement of speed.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds within = std::chrono::seconds(10));

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  explicit LogCapture(bool verbose = false);
  ~LogCapture();
  std::vector<std::string> Lines();
  std::string Text();
  // True when some line contains every one of `parts`.
  bool Has(std::initializer_list<std::string_view> parts);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool old_verbose_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data, int mode = 0644);
void MakeDirs(const std::string& path);
// Writes an executable shell script.
void WriteScript(const std::string& path, std::string_view body);

}  // namespace testutil

// Skips the running test on macOS: for tests of what only Linux has (sysfs and seat
// trees under KORVALEN_SYSROOT, /dev/shm paths, setpriv, journalctl, systemd). They still
// compile there, and their skip says why.
#ifdef __APPLE__
#define SKIP_ON_MACOS(reason) GTEST_SKIP() << "needs Linux: " << (reason)
#else
#define SKIP_ON_MACOS(reason) static_cast<void>(0)
#endif

namespace testutil {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path or a name on PATH) with argv, extra environment entries
// ("NAME=value") added to the current environment, and collects both output streams.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// The unprivileged user that attack tests act as.
inline constexpr uid_t kNobody = 65534;

// Forks a child that becomes uid and gid kNobody with no supplementary groups and exits
// with what `fn` returns (100 when the change of user failed). The child may use only
// system calls: the parent may hold locks of other threads. Returns the child's pid.
pid_t ForkAsNobody(const std::function<int()>& fn);
// The same as any uid and gid.
pid_t ForkAs(uid_t uid, gid_t gid, const std::function<int()>& fn);
// Waits for a child of this process: its exit status, or 128 + the signal that ended it.
int WaitChild(pid_t pid);

// The attack on a root process that creates the directory `dir` in a home kNobody
// owns: a child running as kNobody renames each new `dir` aside at once and puts a
// symbolic link to one of `targets` (in turn) in its place, hoping the process then
// changes whatever the name points at. Runs from construction until Stop.
class DirSwapAttacker {
 public:
  DirSwapAttacker(std::string dir, std::vector<std::string> targets);
  ~DirSwapAttacker() { Stop(); }
  DirSwapAttacker(const DirSwapAttacker&) = delete;
  DirSwapAttacker& operator=(const DirSwapAttacker&) = delete;
  // Ends the attack and removes the last planted link; the child's exit status.
  int Stop();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int status_ = -1;
};

// Runs fn in a forked child as uid/gid with no supplementary groups (the caller must be
// root) and returns fn's result as the child's exit status, or -1 when the child could
// not become that user or did not exit normally.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn);

// The korvalen binary built with these tests.
inline std::string KorvalenBinary() { return KORVALEN_BINARY; }

}  // namespace testutil
