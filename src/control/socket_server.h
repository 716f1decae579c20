// The control socket: local clients (the `control` command, the desktop application)
// talk to the running daemon over a Unix-domain stream socket. Requests and replies are
// newline-delimited JSON (see core/command.h); every connected client also receives the
// daemon's broadcasts.
//
// Who may talk: the socket file has mode 0600 and belongs to the user at the console
// or, with nobody there, to the daemon's own user. On top of that every accepted peer is
// checked by the kernel's record of its credentials: only root, the daemon's effective
// user and the console user may stay connected. The console user is looked up again at
// every accept, before every command and every ownership interval; a change drops the
// clients of anyone else at once, tells the owner of the server (which moves its files
// to the new user) while no command runs, and then hands the socket over.
//
// No client can harm the daemon: sends never raise SIGPIPE, every line written must go
// out within the send timeout, a request line has at most 64 KiB and must arrive within
// the idle timeout, and any byte sequence is answered or dropped without effect.
//
// Nor can clients slow the daemon down or exhaust it. One task serves every client: it
// polls the listener, each client and a wake pipe, reads request lines, runs the quick
// commands itself and writes each client's queue of outgoing lines as its socket takes
// them, so a broadcast only queues and never waits on a client. The slow commands (the
// event log's reads, CommandHandler::Slow) run on two workers, so at most two of them run
// at once and none holds up the others. A client has one command under way at a time,
// and its later lines wait until it is answered. At most kMaxSocketClients are served at
// once; one more is accepted and closed at once, and so is any client that would leave
// fewer than kSocketFdReserve descriptors below the process's limit, keeping descriptors
// for logging, players and the sensor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "control/command.h"
#include "platform/host.h"

namespace control {

// Clients served at once; the next is accepted and closed with a warning.
inline constexpr size_t kMaxSocketClients = 64;
// Descriptors kept free below the process's limit: a client whose descriptor falls
// among them is closed at once with a warning.
inline constexpr int kSocketFdReserve = 64;
// The longest request line, line feed included.
inline constexpr size_t kMaxRequestLine = 64 * 1024;
// Tasks that run the slow commands: at most this many of them run at once.
inline constexpr size_t kSlowCommandWorkers = 2;
// Broadcast lines that may wait for one client's socket; a client that falls this far
// behind is dropped as if its send had failed. The lines are shared between clients, so
// the queues together hold at most this many distinct lines.
inline constexpr size_t kMaxQueuedBroadcasts = 1024;

using ConsoleUserFunc = std::function<base::Result<platform::ConsoleUserInfo>()>;
// Told of a new console user (nullopt: nobody at the console).
using ConsoleUserChangeFunc = std::function<void(const std::optional<platform::ConsoleUserInfo>&)>;

struct SocketServerOptions {
  base::Clock* Clock = &base::Clock::Real();  // never null
  ConsoleUserFunc ConsoleUser;                // empty: core::ConsoleUser
  // Silence allowed between two request lines, counted afresh before each line.
  base::Duration IdleTimeout = std::chrono::seconds(300);
  // Time allowed for writing one line to a client.
  base::Duration SendTimeout = std::chrono::seconds(5);
  // How often the socket's owner is brought in line with the console user when no
  // client comes or asks.
  base::Duration OwnershipInterval = std::chrono::seconds(30);
  // Called on each change of the console user, after the clients of anyone but root,
  // the daemon's user and the new user are dropped and before the socket is handed
  // over. No command runs while it does, and none of the dropped clients' runs after.
  // It must not call the server. Empty: nothing to move.
  ConsoleUserChangeFunc OnConsoleUserChange;
};

class SocketServer {
 public:
  SocketServer(std::string path, std::shared_ptr<CommandHandler> handler,
               SocketServerOptions options);
  // Stops the server if it still runs.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Removes whatever file is at the path, listens there, hands the socket to the
  // console user and starts accepting. Fails only when the socket cannot be opened (the
  // error of ListenUnix, unchanged). When `stop` is requested the listener is closed and
  // the socket file removed; a connected client is let go at its next request line,
  // unanswered, and all of them by Stop.
  base::Status Start(std::stop_token stop);

  // Queues `value` as one line for every connected client and returns without waiting
  // for any of them. A client whose queue is full (kMaxQueuedBroadcasts) is dropped, and
  // so is one whose socket does not take a line within the send timeout. Each client gets
  // its lines in the order queued, replies included: a command handler that broadcasts
  // has the broadcast reach its own client before the reply. May be called from any
  // task, including a command handler's.
  void Broadcast(const WriteJsonFunc& value);
  // The same for a value already encoded compactly by base::json::Writer (no line
  // feed). A text holding a line feed is refused with a warning.
  void BroadcastEncoded(std::string_view json);

  // Brings the server in line with the console user at once, as before each command:
  // for a part about to write for the console user outside any command (the event
  // log, a broadcast), so that nothing of the new user's reaches the previous one.
  // Does nothing unless the server runs. Must not be called from a command handler.
  void FollowConsoleUser();

  // Closes the listener and every client, removes the socket file (unless another file
  // has taken its place) and waits for the server's tasks. Idempotent. Must not be
  // called from a command handler.
  void Stop();

  const std::string& path() const { return path_; }
  // How many times the periodic ownership check has run: for a test that moves a fake
  // clock to wait for one.
  uint64_t OwnershipChecks() const { return ownership_checks_.load(); }

 private:
  struct Connection;  // a client: its socket, its request lines and its outgoing lines
  using ConnectionPtr = std::shared_ptr<Connection>;
  // A slow command for a worker, and what the worker hands back to the loop.
  struct SlowJob {
    ConnectionPtr client;
    Command command;
  };
  struct Answer {
    ConnectionPtr client;
    std::optional<std::string> reply;  // none: the client may no longer talk
  };

  // Looks the console user up; on a change, drops everyone else's clients and tells
  // on_console_change_, then hands the socket to the user. `periodic`: also retry a
  // hand-over that failed and set the mode again.
  void followConsoleUser(bool periodic);
  // Hands the socket file to `user` (none: the daemon's user) unless it is already;
  // mode 0600. owner_mu_ held.
  void handSocket(const base::Result<platform::ConsoleUserInfo>& user);
  // Drops the clients `owner` would not allow.
  void dropStrangers(int64_t owner);
  bool peerAllowed(uint32_t uid) const;
  bool peerAllowed(uint32_t uid, int64_t owner) const;
  // Takes `c` out of the broadcasts and shuts its socket down; the loop closes it. Any
  // task may call it. False when it was dropped already.
  bool drop(const ConnectionPtr& c);
  // The same, logged as "socket client dropped" with `error` when there is one.
  void dropWithNotice(const ConnectionPtr& c, std::string_view error = {});

  // The serving task and its steps; everything below runs on it alone.
  void loop();
  void acceptClients();
  // Whether one more client may be served: under kMaxSocketClients, and `fd` clear of
  // the descriptor reserve. Warns (once per stretch of refusals) when not.
  bool roomForClient(int fd);
  void readFrom(const ConnectionPtr& c);
  // Runs the request lines that have arrived, until one goes to a worker.
  void serveLines(const ConnectionPtr& c);
  void runCommand(const ConnectionPtr& c, const std::string& line);
  void flush(const ConnectionPtr& c);
  void takeAnswers();
  // Closes the clients the loop's steps or other tasks dropped.
  void sweep();
  // Drops clients whose deadline passed, runs the ownership check when due, and
  // returns the earliest deadline still ahead.
  base::TimePoint checkDeadlines();
  // Makes sure the loop wakes at `at` on any clock: a fake one moves only in a test.
  void wakeAt(base::TimePoint at);
  void wake();

  void work();
  // Runs one command for `c`; the encoded reply, line feed included, or none when the
  // client may no longer talk. commands_mu_ held shared.
  std::optional<std::string> execute(const Connection& c, const Command& cmd);

  void stopTasks();
  void stopWorkers();
  void closeListener();
  void removeSocketFile();

  const std::string path_;
  const std::shared_ptr<CommandHandler> handler_;
  base::Clock& clock_;
  const ConsoleUserFunc console_user_;
  const base::Duration idle_timeout_;
  const base::Duration send_timeout_;
  const base::Duration ownership_interval_;
  const ConsoleUserChangeFunc on_console_change_;

  std::shared_mutex mu_;             // guards clients_
  std::set<ConnectionPtr> clients_;  // those broadcasts reach

  // -1: nobody at the console; otherwise the console user's uid. Written only by
  // followConsoleUser under commands_mu_ held exclusively; read by the credential checks.
  std::atomic<int64_t> owner_uid_{-1};
  std::mutex owner_mu_;      // one followConsoleUser at a time; before commands_mu_
  int64_t socket_uid_ = -1;  // whom the socket file belongs to (-1: daemon); owner_mu_
  // Held shared by each command from its credential check to its end, exclusively by a
  // change of console user: a command runs wholly for one user or not at all.
  std::shared_mutex commands_mu_;

  // The loop's own.
  std::vector<ConnectionPtr> connections_;  // every client served, dropped ones until swept
  bool refusing_ = false;                   // within a stretch of refused clients
  base::UniqueFd spare_;                    // given back when descriptors run out
  base::TimePoint next_ownership_check_{};
  base::TimePoint timer_at_ = base::TimePoint::max();
  std::unique_ptr<base::Timer> timer_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  bool workers_stop_ = false;
  std::deque<SlowJob> jobs_;
  std::deque<Answer> answers_;
  std::vector<std::jthread> workers_;  // filled before the loop starts

  std::mutex lifecycle_mu_;  // Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::stop_token daemon_stop_;
  std::stop_source tasks_stop_;      // the daemon's stop: no more clients, no more commands
  std::atomic<bool> ending_{false};  // Stop: the loop ends
  base::UniqueFd listener_;
  dev_t socket_dev_ = 0;  // identity of the socket file we created
  ino_t socket_ino_ = 0;
  // Written to wake the loop. Shared with the loop's timers, which may fire after the
  // server has gone.
  struct WakePipe {
    WakePipe(base::UniqueFd r, base::UniqueFd w) : read(std::move(r)), write(std::move(w)) {}
    void Wake() const;
    const base::UniqueFd read;
    const base::UniqueFd write;
  };
  std::shared_ptr<const WakePipe> wake_;
  std::optional<std::stop_callback<std::function<void()>>> on_daemon_stop_;
  std::jthread loop_;
  std::atomic<uint64_t> ownership_checks_{0};
};

// A server with no clients and the socket owned by the daemon's user.
std::unique_ptr<SocketServer> NewSocketServer(std::string path,
                                              std::shared_ptr<CommandHandler> handler,
                                              SocketServerOptions options = {});

// Whether a daemon answers at `path`: a connection there succeeds within `timeout`
// (it is closed at once), or a listener is there whose queue of waiting connections is
// full. Anything else (no file, a stale socket, not a socket) is no.
bool DaemonListening(const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace control
