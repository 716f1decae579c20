// Child processes. A Subprocess owns one child and the parent's ends of its pipes; the
// caller decides when to read and when to wait. A stop token given to Wait kills the
// child (SIGKILL) when stop is requested, and the child is always reaped.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

enum class Stdio { kNull, kInherit, kPipe };

// The identity a child takes on before it runs its program. Only root may switch. The
// group list is worked out by the caller (getgrouplist), because between fork and exec
// the child may make async-signal-safe calls only.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty clears them
};

struct SpawnOptions {
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  // When set, the child drops to these ids (groups, then gid, then uid) before exec; a
  // failed switch fails Start and the program never runs.
  std::optional<Credentials> credentials;
  // When set, the child's whole environment ("NAME=value" entries) in place of ours.
  std::optional<std::vector<std::string>> env;
  // The child leads a process group of its own, and Kill signals the whole group, so
  // that whatever the program started goes with it.
  bool own_process_group = false;
  // Descriptors (3 and above) the program gets under the same numbers, e.g. to open one
  // as /dev/fd/N. Their close-on-exec flag is cleared in the child only, so children
  // that other threads start meanwhile never see them.
  std::vector<int> inherit_fds;
};

// The full path of `name` found on PATH (or name itself when it holds a slash). Only
// absolute PATH entries are searched, never the current directory; with PATH unset or
// empty, /usr/bin:/bin:/usr/sbin:/sbin.
// Error: exec: "name": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name);

class Subprocess {
 public:
  // Starts program (looked up on PATH) with args, which exclude the program name.
  // The child gets default signal handling and an empty signal mask.
  static Result<Subprocess> Start(std::string_view program, const std::vector<std::string>& args,
                                  SpawnOptions opts = {});

  Subprocess(Subprocess&& o) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  ~Subprocess();  // kills and reaps a child that was not waited for

  pid_t pid() const { return pid_; }
  // The parent's ends of piped streams; -1 unless that stream was kPipe.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  void CloseStdin() { in_.Reset(); }

  // Sends sig to the child unless it has been reaped (to its process group when it was
  // started with own_process_group). Safe from any thread.
  void Kill(int sig);

  // Waits for the child to end; stop kills it first. Success only for exit status 0;
  // otherwise "exit status N" or "signal: killed".
  Status Wait(std::stop_token st = {});

 private:
  Subprocess() = default;

  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  std::mutex mu_;  // guards reaped_ against a concurrent Kill
  bool reaped_ = false;
  bool group_ = false;  // the child leads a process group of its own
};

// Runs program to completion and returns what it wrote to standard output; standard
// error is passed through. The error of a failed run is the Wait error.
Result<std::string> Output(std::string_view program, const std::vector<std::string>& args,
                           std::stop_token st = {});

// Runs program to completion with no standard streams attached.
Status Run(std::string_view program, const std::vector<std::string>& args, std::stop_token st = {},
           Stdio out = Stdio::kNull, Stdio err = Stdio::kNull);

// Runs program to completion as opts describe; stop kills it.
Status Run(std::string_view program, const std::vector<std::string>& args, const SpawnOptions& opts,
           std::stop_token st);

// "killed", "terminated", ...: the short name of a signal as exit errors show it.
std::string SignalName(int sig);

}  // namespace base
