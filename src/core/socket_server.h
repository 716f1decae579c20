// The control socket: local clients (the `control` command, the desktop application)
// talk to the running daemon over a Unix-domain stream socket. Requests and replies are
// newline-delimited JSON (see core/command.h); every connected client also receives the
// daemon's broadcasts.
//
// Who may talk: the socket file has mode 0600 and belongs to the user at the console
// (checked every ownership interval) or, with nobody there, to the daemon's own user.
// On top of that every accepted peer is checked by the kernel's record of its
// credentials: only root, the daemon's effective user and the user the socket is handed
// to may stay connected; a change of that user drops the clients of the previous one.
//
// No client can harm the daemon: sends never raise SIGPIPE, every line written must go
// out within the send timeout, a request line has at most 64 KiB and must arrive within
// the idle timeout, and any byte sequence is answered or dropped without effect.
//
// Nor can clients slow the daemon down or exhaust it. Each client has a reader task that
// answers its requests and a writer task that drains a bounded queue of its outgoing
// lines, so a broadcast only queues and never waits on a client. At most
// kMaxSocketClients are served at once; one more is accepted and closed at once, and so
// is any client that would leave fewer than kSocketFdReserve descriptors below the
// process's limit, keeping descriptors for logging, players and the sensor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "core/command.h"
#include "platform/host.h"

namespace core {

class socketClient;

// Clients served at once; the next is accepted and closed with a warning.
inline constexpr size_t kMaxSocketClients = 64;
// Descriptors kept free below the process's limit: a client whose descriptor falls
// among them is closed at once with a warning.
inline constexpr int kSocketFdReserve = 64;
// Broadcast lines that may wait for one client's writer; a client that falls this far
// behind is dropped as if its send had failed. The lines are shared between clients, so
// the queues together hold at most this many distinct lines.
inline constexpr size_t kMaxQueuedBroadcasts = 1024;

using ConsoleUserFunc = std::function<base::Result<platform::ConsoleUserInfo>()>;

struct SocketServerOptions {
  base::Clock* Clock = &base::Clock::Real();  // never null
  ConsoleUserFunc ConsoleUser;                // empty: core::ConsoleUser
  // Silence allowed between two request lines, counted afresh before each line.
  base::Duration IdleTimeout = std::chrono::seconds(300);
  // Time allowed for writing one line to a client.
  base::Duration SendTimeout = std::chrono::seconds(5);
  // How often the socket's owner is brought in line with the console user.
  base::Duration OwnershipInterval = std::chrono::seconds(30);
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
  // so is one whose writer cannot send a line within the send timeout. Each client gets
  // its lines in the order queued, replies included: a command handler that broadcasts
  // has the broadcast reach its own client before the reply. May be called from any
  // task, including a command handler's.
  void Broadcast(const WriteJsonFunc& value);
  // The same for a value already encoded compactly by base::json::Writer (no line
  // feed). A text holding a line feed is refused with a warning.
  void BroadcastEncoded(std::string_view json);

  // Closes the listener and every client, removes the socket file (unless another file
  // has taken its place) and waits for the server's tasks. Idempotent. Must not be
  // called from a command handler.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  struct connection;  // a client and its queue of outgoing lines
  struct clientTask {
    std::jthread reader;
    std::jthread writer;
    std::shared_ptr<std::atomic<int>> running;  // of the two; done at 0
  };

  void applyOwnership();
  bool peerAllowed(uint32_t uid) const;
  // False (and nothing added) when the peer may not talk to the daemon.
  bool addClient(const std::shared_ptr<connection>& c);
  void removeClient(const std::shared_ptr<connection>& c);
  void handleClient(const std::shared_ptr<connection>& c);
  void writeToClient(const std::shared_ptr<connection>& c);
  void acceptLoop(std::stop_token st);
  // Whether one more client may be served: under kMaxSocketClients, and `fd` clear of
  // the descriptor reserve. Warns (once per stretch of refusals) when not.
  bool roomForClient(int fd);
  void ownershipLoop(std::stop_token st);
  void startClientTask(const std::shared_ptr<connection>& c);
  // Joins the finished client tasks (all of them with `all`) and returns how many remain.
  size_t reapClientTasks(bool all);
  void stopTasks();
  void closeListener();
  void removeSocketFile();

  const std::string path_;
  const std::shared_ptr<CommandHandler> handler_;
  base::Clock& clock_;
  const ConsoleUserFunc console_user_;
  const base::Duration idle_timeout_;
  const base::Duration send_timeout_;
  const base::Duration ownership_interval_;

  std::shared_mutex mu_;  // guards clients_
  std::set<std::shared_ptr<connection>> clients_;
  bool refusing_ = false;  // acceptor only: within a stretch of refused clients

  // -1: owned by the daemon's user; otherwise the console user it was handed to. Written
  // only by applyOwnership; read by the acceptor's credential check.
  std::atomic<int64_t> owner_uid_{-1};

  std::mutex lifecycle_mu_;  // Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::stop_token daemon_stop_;
  std::stop_source tasks_stop_;
  base::UniqueFd listener_;
  dev_t socket_dev_ = 0;  // identity of the socket file we created
  ino_t socket_ino_ = 0;
  base::UniqueFd wake_read_;  // written to wake the acceptor
  base::UniqueFd wake_write_;
  std::optional<std::stop_callback<std::function<void()>>> on_daemon_stop_;
  std::jthread acceptor_;
  std::jthread ownership_;

  std::mutex tasks_mu_;
  std::list<clientTask> client_tasks_;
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

}  // namespace core
