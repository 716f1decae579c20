/*
 * Starts a helper with both outputs piped, drains the two pipes from one poll loop until both end
 * or the deadline passes, then reaps the child and turns its exit status into a result. Both are
 * read together because a child blocked on a full pipe would never exit. The end of output, not
 * the exit, ends the loop.
 */
#include "platform/tool_output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace platform {
namespace {

// The last non-empty line of text, trimmed.
std::string lastLine(std::string_view text) {
  // Trailing line ends go first, or "a\nb\n" would yield an empty last line instead of "b".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

}  // namespace

base::Result<std::string> ToolOutput(std::string_view what, std::string_view program,
                                     const std::vector<std::string>& args, base::SpawnOptions opts,
                                     std::chrono::milliseconds limit) {
  opts.in = base::Stdio::kNull;
  // A tool that runs another (sudo, launchctl asuser) is killed with what it started.
  opts.own_process_group = true;
  opts.out = base::Stdio::kPipe;
  opts.err = base::Stdio::kPipe;
  auto child = base::Subprocess::Start(program, args, std::move(opts));
  if (!child) return base::Wrapped(what, child.error());

  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, late = false;
  while (out_open || err_open) {
    // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of counting as expired.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // poll skips a negative descriptor, so a finished stream drops out while the other keeps its
    // index.
    pollfd p[2] = {{out_open ? child->stdout_fd() : -1, POLLIN, 0},
                   {err_open ? child->stderr_fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error bits pass too, so that the read below finds the end of a stream closed
      // without data.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      // A chatty tool cannot make us hold much of its error output.
      std::string& into = i == 0 ? out : err;
      into.append(buf, static_cast<size_t>(n));
      if (i == 1 && err.size() > 16384) err.erase(0, err.size() - 4096);
    }
  }
  if (late) {
    // The kill comes first, or Wait could block on a tool that hangs.
    child->Kill(SIGKILL);
    (void)child->Wait();
    return base::Fail(fmt::format("{}: did not end within {} ms", what, limit.count()));
  }
  if (auto st = child->Wait(); !st) {
    std::string last = lastLine(err);
    if (last.empty()) return base::Wrapped(what, st.error());
    return std::unexpected(base::Error::WrapText(
        fmt::format("{}: {}: {}", what, st.error().text(), last), st.error()));
  }
  return out;
}

}  // namespace platform
