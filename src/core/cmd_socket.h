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
#include "platform/platform.h"

namespace core {

class socketClient;

using ConsoleUserFunc = std::function<base::Result<platform::ConsoleUserInfo>()>;

struct SocketServerOptions {
  base::Clock* clock = nullptr;  // nullptr: the real clock
  ConsoleUserFunc console_user;  // empty: core::ConsoleUser
  // Silence allowed between two request lines, counted afresh before each line.
  base::Duration idle_timeout = std::chrono::seconds(300);
  // Time allowed for writing one line to a client.
  base::Duration send_timeout = std::chrono::seconds(5);
  // How often the socket's owner is brought in line with the console user.
  base::Duration ownership_interval = std::chrono::seconds(30);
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

  // Sends `value` as one line to every connected client, one after the other. A client
  // whose send fails or takes longer than the send timeout is dropped, so a client that
  // stops reading delays a broadcast by at most that timeout. May be called from any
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
  struct clientTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void applyOwnership();
  bool peerAllowed(uint32_t uid) const;
  // False (and nothing added) when the peer may not talk to the daemon.
  bool addClient(const std::shared_ptr<socketClient>& c);
  void removeClient(const std::shared_ptr<socketClient>& c);
  void handleClient(const std::shared_ptr<socketClient>& c);
  void acceptLoop(std::stop_token st);
  void ownershipLoop(std::stop_token st);
  void startClientTask(const std::shared_ptr<socketClient>& c);
  void reapClientTasks(bool all);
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
  std::set<std::shared_ptr<socketClient>> clients_;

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
