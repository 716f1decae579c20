/*
 * Runs the daemon's command socket with one thread accepting, one keeping the file's owner current
 * and one per client. Start opens the socket and launches the first two; acceptLoop checks each
 * peer, registers it in clients_ and starts handleClient, which reads, decodes, dispatches and
 * answers line by line. Broadcasts reach the same clients from other threads. mu_ guards the
 * client set and makes owner changes and admissions exclude each other, while tasks_mu_ covers
 * only the thread handles. A stop request ends the first two threads; Stop also closes the clients
 * and joins their threads.
 */
#include "core/cmd_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/thread_name.h"
#include "core/console_user.h"
#include "core/socket_client.h"
#include "platform/peer_cred.h"
#include "platform/unix_socket.h"

namespace core {
namespace {

// A negative pid is left out, giving "uid 501" and not "uid 501 pid -1".
std::string RemoteText(const platform::PeerCred& cred) {
  if (cred.pid < 0) return fmt::format("uid {}", cred.uid);
  return fmt::format("uid {} pid {}", cred.uid, cred.pid);
}

}  // namespace

// The clock is kept by reference, so one passed in the options must outlive the server.
SocketServer::SocketServer(std::string path, std::shared_ptr<CommandHandler> handler,
                           SocketServerOptions options)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      clock_(options.clock != nullptr ? *options.clock : base::Clock::Real()),
      console_user_(options.console_user ? std::move(options.console_user)
                                         : ConsoleUserFunc(ConsoleUser)),
      idle_timeout_(options.idle_timeout),
      send_timeout_(options.send_timeout),
      ownership_interval_(options.ownership_interval) {}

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
  // A server is good for one run: it can be started neither twice nor after Stop.
  if (started_ || stopped_) return base::Fail("socket server already started");

  // A stale socket of a daemon that died; the caller has made sure none answers here.
  ::unlink(path_.c_str());
  auto listener = platform::ListenUnix(path_);
  if (!listener) return std::unexpected(listener.error());
  struct stat st {};
  // Records which file was created. Later removals and owner changes compare against this
  // identity, because the path alone may come to name something else.
  if (::lstat(path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  // The acceptor polls without a timeout, so it needs a descriptor that can wake it for shutdown.
  auto wake = base::MakePipe();
  if (!wake) {
    removeSocketFile();
    return base::Wrapped("listen unix " + path_, wake.error());
  }
  (void)base::SetFdFlags(wake->second.get(), true);
  // The descriptors are in place before the threads start, since acceptLoop reads them without a
  // lock.
  listener_ = std::move(*listener);
  wake_read_ = std::move(wake->first);
  wake_write_ = std::move(wake->second);
  started_ = true;
  daemon_stop_ = stop;

  // Done once before the acceptor exists, so the first peer is already checked against the current
  // console user.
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

// The flag is set before the byte is written, so the woken acceptor is sure to see it. Nobody
// reads the byte, which keeps the pipe readable and later polls from blocking. Repeated calls do
// no harm.
void SocketServer::stopTasks() {
  tasks_stop_.request_stop();
  char b = 1;
  if (wake_write_.valid()) (void)!::write(wake_write_.get(), &b, 1);
}

void SocketServer::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (stopped_) return;
  // Set even if the server was never started, which makes a later Start fail.
  stopped_ = true;
  if (!started_) return;

  // Once this returns, no other thread can be writing to the wake pipe, so it can be closed at the
  // end.
  on_daemon_stop_.reset();  // waits for a stopper that is running right now
  stopTasks();
  if (acceptor_.joinable()) acceptor_.join();  // closes the listener
  if (ownership_.joinable()) ownership_.join();
  {
    // The acceptor has been joined, so no client can be added after this sweep.
    std::unique_lock lock(mu_);
    for (const auto& c : clients_) c->close();
    clients_.clear();
  }
  removeSocketFile();
  // Must come after mu_ is released: each client thread takes mu_ in removeClient on its way out,
  // and joining it with the lock held would deadlock.
  reapClientTasks(true);
  wake_read_.Reset();
  wake_write_.Reset();
}

// Runs on the acceptor thread as its last step. Stop removes the file again later, which does
// nothing if the path is gone or names another file.
void SocketServer::closeListener() {
  listener_.Reset();
  removeSocketFile();
}

void SocketServer::removeSocketFile() {
  // Only the file this server created: never a socket someone put there since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return;
  if (st.st_dev != socket_dev_ || st.st_ino != socket_ino_) return;
  ::unlink(path_.c_str());
}

// --- ownership ---

namespace {

// Whether `path` is still the socket file identified by dev/ino (not replaced, not a
// link), so that a chown or chmod through the path reaches nothing else.
base::Status CheckSocketFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno("lstat", path);
  // lstat doesn't follow links, so a symlink fails the socket test even when it points at the
  // right socket.
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
    return base::Fail(fmt::format("{} is no longer the daemon's socket", path));
  }
  return {};
}

}  // namespace

// Runs in Start and then on the ownership thread. For a console user the file is changed first and
// owner_uid_ last, so after a failure the recorded owner is unchanged and the next interval tries
// again. Without a console user, owner_uid_ becomes -1 even if the chown fails, which shuts out
// the former user's clients.
void SocketServer::applyOwnership() {
  auto chownSocket = [&](uint32_t uid, uint32_t gid) -> base::Status {
    if (auto st = CheckSocketFile(path_, socket_dev_, socket_ino_); !st) return st;
    int rc;
    do {
      // Should a link replace the file after the check, the flag makes this change the link itself
      // and not its target.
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
    // The new owner is published before mu_ is taken. A client of the old owner was either
    // inserted earlier and is found by the scan below, or is tested by addClient afterwards and
    // refused.
    if (owner_uid_.exchange(uid) == uid) return;
    // Clients of a user the socket no longer belongs to must not keep talking.
    std::vector<std::shared_ptr<socketClient>> strangers;
    {
      std::unique_lock lock(mu_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (peerAllowed((*it)->uid())) {
          ++it;
          continue;
        }
        strangers.push_back(*it);
        it = clients_.erase(it);
      }
    }
    // Closed and logged after mu_ is released, so other users of the set don't wait for it.
    for (const auto& c : strangers) {
      c->close();
      base::log::Debug("socket client dropped", {{"remote", c->remote()}});
    }
  };

  auto user = console_user_();
  if (!user) {
    // With -1 recorded there is nothing to take back; after Start the file still belongs to the
    // daemon that created it.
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
  // Nothing has changed since the last successful hand-over, so the file is left alone.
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

// Sleeps first, because Start has already applied the ownership once. A stop request ends the
// sleep and with it the loop.
void SocketServer::ownershipLoop(std::stop_token st) {
  base::SetThreadName("kv-sock-owner");
  while (clock_.Sleep(ownership_interval_, st)) applyOwnership();
}

// Compared in 64 bits, so uid 4294967295 cannot match the -1 that stands for no console user.
bool SocketServer::peerAllowed(uint32_t uid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  int64_t owner = owner_uid_.load();
  return owner >= 0 && static_cast<int64_t>(uid) == owner;
}

// --- clients ---

void SocketServer::acceptLoop(std::stop_token st) {
  base::SetThreadName("kv-accept");
  base::Duration backoff{0};
  while (!st.stop_requested()) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    // Tested before accepting, so a client that is waiting when the stop arrives is no longer
    // taken in.
    if (st.stop_requested()) break;
    if (r < 0 && errno == EINTR) continue;
    base::Result<base::UniqueFd> conn = r < 0 ? base::Result<base::UniqueFd>(base::Errno("poll"))
                                              : platform::AcceptUnix(listener_.get());
    if (!conn) {
      int e = conn.error().errnum();
      // Nobody waiting after all, or a peer that left before we took it.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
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

    auto cred = platform::PeerCredentials(conn->get());
    if (!cred) {
      base::log::Debug("socket client refused", {{"error", cred.error()}});
      continue;
    }
    // Shared, because the client set, the client's thread and a running broadcast may each hold
    // it, and the last one to let go frees it.
    auto client = std::make_shared<socketClient>(std::move(*conn), RemoteText(*cred), cred->uid,
                                                 clock_, send_timeout_);
    if (!addClient(client)) {
      base::log::Debug("socket client refused", {{"remote", client->remote()}, {"uid", cred->uid}});
      continue;
    }
    // Joins threads that have finished before adding another, so their handles don't pile up over
    // a long run.
    reapClientTasks(false);
    startClientTask(client);
  }
  closeListener();
}

bool SocketServer::addClient(const std::shared_ptr<socketClient>& c) {
  {
    // Checked under the lock that a change of owner takes to drop the old owner's
    // clients, so no client of a former owner slips in between.
    std::unique_lock lock(mu_);
    if (!peerAllowed(c->uid())) return false;
    clients_.insert(c);
  }
  base::log::Debug("socket client connected", {{"remote", c->remote()}});
  return true;
}

// The client may already have been taken out by a broadcast, an owner change or Stop. Erasing it
// again has no effect, but close can run more than once for one client and must allow that.
void SocketServer::removeClient(const std::shared_ptr<socketClient>& c) {
  {
    std::unique_lock lock(mu_);
    clients_.erase(c);
  }
  c->close();
}

void SocketServer::startClientTask(const std::shared_ptr<socketClient>& c) {
  // Shared by the thread and its list entry, since the thread may finish before the entry is
  // added.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread t([this, c, done] {
      handleClient(c);
      done->store(true);
    });
    std::lock_guard lock(tasks_mu_);
    client_tasks_.push_back({std::move(t), done});
  } catch (const std::system_error& e) {
    base::log::Warn("could not serve socket client",
                    {{"remote", c->remote()}, {"error", e.what()}});
    removeClient(c);
  }
}

// Moves the entries to a local list under the lock; their jthreads join when that list is
// destroyed on return. With `all` set it waits for clients still being served, so they must have
// been closed first.
void SocketServer::reapClientTasks(bool all) {
  std::list<clientTask> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = client_tasks_.begin(); it != client_tasks_.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (all || it->done->load()) finished.splice(finished.end(), client_tasks_, it);
      it = next;
    }
  }
  // Joined here, with no lock held.
}

void SocketServer::handleClient(const std::shared_ptr<socketClient>& c) {
  base::SetThreadName("kv-client");
  static const std::string kInvalidReply = [] {
    Response r;
    r.Err = std::string(kInvalidJSON);
    return EncodeResponse(r) + "\n";
  }();

  for (;;) {
    auto line = c->readLine(idle_timeout_);
    if (!line) {
      base::log::Debug("socket client scanner error",
                       {{"remote", c->remote()}, {"error", line.error()}});
      break;
    }
    // No error but no line either: the conversation ends without a log entry.
    if (!*line) break;
    // Tested after the read, since a stop may arrive while the thread waits for a line.
    if (daemon_stop_.stop_requested() || tasks_stop_.stop_requested()) break;
    if ((*line)->empty()) continue;

    auto cmd = DecodeCommand(**line);
    if (!cmd) {
      (void)c->sendLine(kInvalidReply);
      continue;
    }
    std::string reply;
    try {
      Response resp = handler_->Handle(*cmd);
      // Set after the handler returns, so the reply carries the request's ID whatever the handler
      // put there.
      resp.ID = cmd->ID;
      reply = EncodeResponse(resp);
    } catch (const std::exception& e) {
      // A handler fault must not take the daemon down with it.
      base::log::Error("command handler failed", {{"cmd", cmd->Cmd}, {"error", e.what()}});
      reply =
          EncodeResponse(Response{.ID = cmd->ID, .OK = false, .Data = {}, .Err = "internal error"});
    }
    reply += '\n';
    // A failed reply shuts the connection down; the next read then ends this task.
    (void)c->sendLine(reply);
  }
  // Each way out of the loop ends here, so the client always leaves the set.
  removeClient(c);
}

void SocketServer::Broadcast(const WriteJsonFunc& value) { BroadcastEncoded(EncodeValue(value)); }

void SocketServer::BroadcastEncoded(std::string_view json) {
  // A line feed inside the value would reach clients as two separate messages.
  if (json.empty() || json.find('\n') != std::string_view::npos) {
    base::log::Warn("broadcast value is not one JSON line", {{"size", json.size()}});
    return;
  }
  std::string line(json);
  line += '\n';
  std::vector<std::shared_ptr<socketClient>> failed;
  {
    // Shared, so broadcasts can overlap, while adding or removing clients waits until the sends
    // are done. Failed clients are collected for now, as erasing needs the exclusive lock.
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      if (auto st = c->sendLine(line); !st) {
        base::log::Debug("socket client dropped", {{"remote", c->remote()}, {"error", st.error()}});
        failed.push_back(c);
      }
    }
  }
  if (failed.empty()) return;
  // Another thread may have removed some of these between the two locks; erasing by key tolerates
  // that, and `failed` keeps the objects alive.
  std::unique_lock lock(mu_);
  for (const auto& c : failed) {
    clients_.erase(c);
    c->close();
  }
}

}  // namespace core
