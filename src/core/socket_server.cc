#include "core/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>

#include "base/log.h"
#include "base/task_group.h"
#include "core/console_user.h"
#include "core/socket_client.h"
#include "platform/peer_cred.h"
#include "platform/unix_socket.h"

namespace core {
namespace {

std::string RemoteText(const platform::PeerCred& cred) {
  if (cred.pid < 0) return fmt::format("uid {}", cred.uid);
  return fmt::format("uid {} pid {}", cred.uid, cred.pid);
}

using Line = std::shared_ptr<const std::string>;

// The lines waiting to go out to one client, in the order queued, and how many of them
// have gone out. Broadcasts are bounded; a reply is queued by the client's reader, which
// waits for it to go out before reading on, so there is at most one.
class clientOutbox {
 public:
  // Queues a broadcast line; false when the client is gone or too far behind.
  bool offer(Line line) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kMaxQueuedBroadcasts) return false;
    queue_.push_back(std::move(line));
    ++queued_;
    cv_.notify_all();
    return true;
  }

  // Queues a reply and waits until it has gone out; false when the client went first.
  bool sendAndWait(Line line) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(line));
    uint64_t mine = ++queued_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || sent_ >= mine; });
    return sent_ >= mine;
  }

  // The next line to write, waiting for one; nullopt once closed.
  std::optional<Line> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    return queue_.front();
  }

  // The line next() handed out has gone out.
  void sent() {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) queue_.pop_front();
    ++sent_;
    cv_.notify_all();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> queue_;
  uint64_t queued_ = 0;
  uint64_t sent_ = 0;
  bool closed_ = false;
};

}  // namespace

struct SocketServer::connection {
  explicit connection(std::shared_ptr<socketClient> c) : client(std::move(c)) {}
  // Wakes both tasks of the client: the reader through the socket, the writer through
  // the queue.
  void close() {
    outbox.close();
    client->close();
  }

  const std::shared_ptr<socketClient> client;
  clientOutbox outbox;
};

SocketServer::SocketServer(std::string path, std::shared_ptr<CommandHandler> handler,
                           SocketServerOptions options)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      clock_(*options.Clock),
      console_user_(options.ConsoleUser ? std::move(options.ConsoleUser)
                                        : ConsoleUserFunc(ConsoleUser)),
      idle_timeout_(options.IdleTimeout),
      send_timeout_(options.SendTimeout),
      ownership_interval_(options.OwnershipInterval) {}

SocketServer::~SocketServer() { Stop(); }

std::unique_ptr<SocketServer> NewSocketServer(std::string path,
                                              std::shared_ptr<CommandHandler> handler,
                                              SocketServerOptions options) {
  return std::make_unique<SocketServer>(std::move(path), std::move(handler), std::move(options));
}

bool DaemonListening(const std::string& path, std::chrono::milliseconds timeout) {
  auto conn = platform::DialUnix(path, timeout);
  // A full queue of waiting connections still means a live daemon owns the path.
  return conn.has_value() || conn.error().errnum() == EAGAIN;
}

// --- lifecycle ---

base::Status SocketServer::Start(std::stop_token stop) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (started_ || stopped_) return base::Fail("socket server already started");

  // A stale socket of a daemon that died; the caller has made sure none answers here.
  ::unlink(path_.c_str());
  auto listener = platform::ListenUnix(path_);
  if (!listener) return std::unexpected(listener.error());
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  auto wake = base::MakePipe();
  if (!wake) {
    removeSocketFile();
    return base::Wrapped("listen unix " + path_, wake.error());
  }
  (void)base::SetFdFlags(wake->second.get(), true);
  listener_ = std::move(*listener);
  wake_read_ = std::move(wake->first);
  wake_write_ = std::move(wake->second);
  started_ = true;
  daemon_stop_ = stop;

  applyOwnership();
  base::log::Info("socket server listening", {{"path", path_}});

  try {
    acceptor_ = std::jthread([this] { acceptLoop(tasks_stop_.get_token()); });
    ownership_ = std::jthread([this] { ownershipLoop(tasks_stop_.get_token()); });
  } catch (const std::system_error& e) {
    // Without its tasks the server is as good as closed.
    stopTasks();
    if (acceptor_.joinable()) acceptor_.join();
    listener_.Reset();
    removeSocketFile();
    return base::Fail(fmt::format("starting socket server: {}", e.what()));
  }
  // The stopper. Runs at once when the stop signal has already fired.
  on_daemon_stop_.emplace(stop, std::function<void()>([this] { stopTasks(); }));
  return {};
}

void SocketServer::stopTasks() {
  tasks_stop_.request_stop();
  char b = 1;
  if (wake_write_.valid()) (void)!::write(wake_write_.get(), &b, 1);
}

void SocketServer::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!started_) return;

  on_daemon_stop_.reset();  // waits for a stopper that is running right now
  stopTasks();
  if (acceptor_.joinable()) acceptor_.join();  // closes the listener
  if (ownership_.joinable()) ownership_.join();
  {
    std::unique_lock lock(mu_);
    for (const auto& c : clients_) c->close();
    clients_.clear();
  }
  removeSocketFile();
  reapClientTasks(true);
  wake_read_.Reset();
  wake_write_.Reset();
}

void SocketServer::closeListener() {
  listener_.Reset();
  removeSocketFile();
}

void SocketServer::removeSocketFile() {
  // Only the file this server created: never a socket someone put there since.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return;
  if (st.st_dev != socket_dev_ || st.st_ino != socket_ino_) return;
  ::unlink(path_.c_str());
}

// --- ownership ---

namespace {

// Whether `path` is still the socket file identified by dev/ino (not replaced, not a
// link), so that a chown or chmod through the path reaches nothing else.
base::Status CheckSocketFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno("lstat", path);
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
    return base::Fail(fmt::format("{} is no longer the daemon's socket", path));
  }
  return {};
}

}  // namespace

void SocketServer::applyOwnership() {
  auto chownSocket = [&](uint32_t uid, uint32_t gid) -> base::Status {
    if (auto st = CheckSocketFile(path_, socket_dev_, socket_ino_); !st) return st;
    int rc;
    do {
      rc = ::fchownat(AT_FDCWD, path_.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::Errno("chown", path_);
    return {};
  };
  auto chmodSocket = [&]() -> base::Status {
    if (auto st = CheckSocketFile(path_, socket_dev_, socket_ino_); !st) return st;
    if (::chmod(path_.c_str(), 0600) < 0) return base::Errno("chmod", path_);
    return {};
  };
  auto setOwner = [&](int64_t uid) {
    if (owner_uid_.exchange(uid) == uid) return;
    // Clients of a user the socket no longer belongs to must not keep talking.
    std::vector<std::shared_ptr<connection>> strangers;
    {
      std::unique_lock lock(mu_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (peerAllowed((*it)->client->uid())) {
          ++it;
          continue;
        }
        strangers.push_back(*it);
        it = clients_.erase(it);
      }
    }
    for (const auto& c : strangers) {
      c->close();
      base::log::Debug("socket client dropped", {{"remote", c->client->remote()}});
    }
  };

  auto user = console_user_();
  if (!user) {
    if (owner_uid_.load() != -1) {
      base::log::Info("no console user, socket locked to root", {{"path", path_}});
      if (auto st = chownSocket(::geteuid(), ::getegid()); !st) {
        base::log::Warn("could not give socket back to daemon user", {{"error", st.error()}});
      }
    }
    setOwner(-1);
    if (auto st = chmodSocket(); !st) {
      base::log::Warn("could not chmod socket", {{"error", st.error()}});
    }
    return;
  }
  if (static_cast<int64_t>(user->uid) == owner_uid_.load()) return;
  if (auto st = chownSocket(user->uid, user->gid); !st) {
    base::log::Warn("could not chown socket to console user",
                    {{"user", user->name}, {"error", st.error()}});
    return;
  }
  if (auto st = chmodSocket(); !st) {
    base::log::Warn("could not chmod socket", {{"error", st.error()}});
    return;
  }
  setOwner(user->uid);
  base::log::Info("socket ownership set to console user",
                  {{"user", user->name}, {"uid", user->uid}, {"path", path_}});
}

void SocketServer::ownershipLoop(std::stop_token st) {
  base::SetThreadName("kv-sock-owner");
  while (clock_.Sleep(ownership_interval_, st)) applyOwnership();
}

bool SocketServer::peerAllowed(uint32_t uid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  int64_t owner = owner_uid_.load();
  return owner >= 0 && static_cast<int64_t>(uid) == owner;
}

// --- clients ---

namespace {

// A descriptor to give back when the process has none left, so that a waiting connection
// can still be taken and closed instead of being offered again and again.
base::UniqueFd SpareFd() { return base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

void SocketServer::acceptLoop(std::stop_token st) {
  base::SetThreadName("kv-accept");
  base::Duration backoff{0};
  base::UniqueFd spare = SpareFd();
  while (!st.stop_requested()) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (st.stop_requested()) break;
    if (r < 0 && errno == EINTR) continue;
    base::Result<base::UniqueFd> conn = r < 0 ? base::Result<base::UniqueFd>(base::Errno("poll"))
                                              : platform::AcceptUnix(listener_.get());
    if (!conn) {
      int e = conn.error().errnum();
      // Nobody waiting after all, or a peer that left before we took it.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      if ((e == EMFILE || e == ENFILE) && spare.valid()) {
        // Out of descriptors: take the waiting peer with the spare one and close it.
        spare.Reset();
        (void)platform::AcceptUnix(listener_.get());  // and closes it at once
        spare = SpareFd();
        base::log::Warn("out of file descriptors, socket client refused",
                        {{"error", conn.error()}});
        continue;
      }
      base::log::Warn("socket accept error", {{"error", conn.error()}});
      // Errors such as running out of descriptors last a while: back off a little, as
      // accepting again at once would only spin and flood the log.
      backoff = backoff.count() == 0
                    ? base::Duration(std::chrono::milliseconds(5))
                    : std::min<base::Duration>(backoff * 2, std::chrono::seconds(1));
      clock_.Sleep(backoff, st);
      continue;
    }
    backoff = base::Duration(0);
    if (!spare.valid()) spare = SpareFd();

    if (!roomForClient(conn->get())) continue;  // closes it
    auto cred = platform::PeerCredentials(conn->get());
    if (!cred) {
      base::log::Debug("socket client refused", {{"error", cred.error()}});
      continue;
    }
    auto client = std::make_shared<connection>(std::make_shared<socketClient>(
        std::move(*conn), RemoteText(*cred), cred->uid, clock_, send_timeout_));
    if (!addClient(client)) {
      base::log::Debug("socket client refused",
                       {{"remote", client->client->remote()}, {"uid", cred->uid}});
      continue;
    }
    startClientTask(client);
  }
  closeListener();
}

bool SocketServer::roomForClient(int fd) {
  size_t served = reapClientTasks(false);
  rlimit lim{};
  bool low = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
             static_cast<rlim_t>(fd) + kSocketFdReserve >= lim.rlim_cur;
  if (served < kMaxSocketClients && !low) {
    refusing_ = false;
    return true;
  }
  // A crowd knocking again and again would flood the log: one warning per stretch.
  const char* why =
      low ? "file descriptors running low, socket client refused" : "too many socket clients";
  if (!std::exchange(refusing_, true)) {
    base::log::Warn(why, {{"clients", served}, {"max_clients", kMaxSocketClients}, {"fd", fd}});
  } else {
    base::log::Debug(why, {{"clients", served}, {"fd", fd}});
  }
  return false;
}

bool SocketServer::addClient(const std::shared_ptr<connection>& c) {
  {
    // Checked under the lock that a change of owner takes to drop the old owner's
    // clients, so no client of a former owner slips in between.
    std::unique_lock lock(mu_);
    if (!peerAllowed(c->client->uid())) return false;
    clients_.insert(c);
  }
  base::log::Debug("socket client connected", {{"remote", c->client->remote()}});
  return true;
}

void SocketServer::removeClient(const std::shared_ptr<connection>& c) {
  {
    std::unique_lock lock(mu_);
    clients_.erase(c);
  }
  c->close();
}

void SocketServer::startClientTask(const std::shared_ptr<connection>& c) {
  auto running = std::make_shared<std::atomic<int>>(2);
  clientTask task{{}, {}, running};
  auto writer = base::StartThread("socket writer", [this, c, running] {
    writeToClient(c);
    running->fetch_sub(1);
  });
  if (!writer) {
    base::log::Warn("could not serve socket client",
                    {{"remote", c->client->remote()}, {"error", writer.error()}});
    removeClient(c);
    return;
  }
  task.writer = std::move(*writer);
  auto reader = base::StartThread("socket client", [this, c, running] {
    handleClient(c);
    running->fetch_sub(1);
  });
  if (!reader) {
    base::log::Warn("could not serve socket client",
                    {{"remote", c->client->remote()}, {"error", reader.error()}});
    removeClient(c);  // ends the writer, joined when reaped
    running->fetch_sub(1);
  } else {
    task.reader = std::move(*reader);
  }
  std::lock_guard lock(tasks_mu_);
  client_tasks_.push_back(std::move(task));
}

size_t SocketServer::reapClientTasks(bool all) {
  std::list<clientTask> finished;
  size_t left;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = client_tasks_.begin(); it != client_tasks_.end();) {
      auto next = std::next(it);
      if (all || it->running->load() == 0) finished.splice(finished.end(), client_tasks_, it);
      it = next;
    }
    left = client_tasks_.size();
  }
  // Joined here, with no lock held.
  return left;
}

void SocketServer::writeToClient(const std::shared_ptr<connection>& c) {
  base::SetThreadName("kv-client-out");
  while (auto line = c->outbox.next()) {
    if (auto st = c->client->sendLine(**line); !st) {
      // The reader sees the connection shut down and removes the client.
      base::log::Debug("socket client dropped",
                       {{"remote", c->client->remote()}, {"error", st.error()}});
      break;
    }
    c->outbox.sent();
  }
  c->close();
}

void SocketServer::handleClient(const std::shared_ptr<connection>& conn) {
  base::SetThreadName("kv-client");
  static const Line kInvalidReply = [] {
    Response r;
    r.Err = std::string(kInvalidJSON);
    return std::make_shared<const std::string>(EncodeResponse(r) + "\n");
  }();

  socketClient& c = *conn->client;
  for (;;) {
    auto line = c.readLine(idle_timeout_);
    if (!line) {
      base::log::Debug("socket client scanner error",
                       {{"remote", c.remote()}, {"error", line.error()}});
      break;
    }
    if (!*line) break;
    if (daemon_stop_.stop_requested() || tasks_stop_.stop_requested()) break;
    if ((*line)->empty()) continue;

    auto cmd = DecodeCommand(**line);
    if (!cmd) {
      (void)conn->outbox.sendAndWait(kInvalidReply);
      continue;
    }
    std::string reply;
    try {
      Response resp = handler_->Handle(*cmd);
      resp.ID = cmd->ID;
      reply = EncodeResponse(resp);
    } catch (const std::exception& e) {
      // A handler fault must not take the daemon down with it.
      base::log::Error("command handler failed", {{"cmd", cmd->Cmd}, {"error", e.what()}});
      reply =
          EncodeResponse(Response{.ID = cmd->ID, .OK = false, .Data = {}, .Err = "internal error"});
    }
    reply += '\n';
    // Through the queue, after any broadcast queued before it. A failed reply shuts the
    // connection down; the next read then ends this task.
    (void)conn->outbox.sendAndWait(std::make_shared<const std::string>(std::move(reply)));
  }
  removeClient(conn);
}

void SocketServer::Broadcast(const WriteJsonFunc& value) { BroadcastEncoded(EncodeValue(value)); }

void SocketServer::BroadcastEncoded(std::string_view json) {
  if (json.empty() || json.find('\n') != std::string_view::npos) {
    base::log::Warn("broadcast value is not one JSON line", {{"size", json.size()}});
    return;
  }
  auto line = std::make_shared<std::string>(json);
  *line += '\n';
  std::vector<std::shared_ptr<connection>> behind;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      if (!c->outbox.offer(line)) behind.push_back(c);
    }
  }
  if (behind.empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& c : behind) {
    base::log::Debug("socket client dropped",
                     {{"remote", c->client->remote()}, {"error", "too far behind"}});
    clients_.erase(c);
    c->close();
  }
}

}  // namespace core
