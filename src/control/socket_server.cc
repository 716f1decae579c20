#include "control/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <span>
#include <system_error>

#include "base/line_scanner.h"
#include "base/log.h"
#include "base/task_group.h"
#include "core/console_user.h"
#include "platform/peer_cred.h"
#include "platform/unix_socket.h"

namespace control {
namespace {

std::string RemoteText(const platform::PeerCred& cred) {
  if (cred.pid < 0) return fmt::format("uid {}", cred.uid);
  return fmt::format("uid {} pid {}", cred.uid, cred.pid);
}

// `t` moved on by `d`, in the clock's own unit (macOS's system clock counts microseconds).
base::TimePoint Later(base::TimePoint t, base::Duration d) {
  return t + std::chrono::duration_cast<base::TimePoint::duration>(d);
}

base::Error TimeoutError(std::string_view op) {
  return base::Error(fmt::format("{}: i/o timeout", op));
}

using Line = std::shared_ptr<const std::string>;

}  // namespace

struct SocketServer::Connection {
  Connection(base::UniqueFd f, std::string r, uint32_t u)
      : fd(std::move(f)), remote(std::move(r)), uid(u) {}

  // Queues a broadcast line; false when the client is gone or too far behind.
  bool offer(Line line) {
    std::lock_guard lock(mu);
    if (closed || out.size() >= kMaxQueuedBroadcasts) return false;
    out.push_back(std::move(line));
    return true;
  }
  // Queues a reply, which no bound refuses: a client has at most one under way.
  void reply(Line line) {
    std::lock_guard lock(mu);
    if (!closed) out.push_back(std::move(line));
  }
  bool pending() {
    std::lock_guard lock(mu);
    return !out.empty();
  }
  // Marks the client gone; true the first time. Its socket is shut down at once, so the
  // peer sees the end even while a worker still holds the client; the descriptor itself
  // is closed with the last reference, so no task ever uses a number handed out again.
  bool close() {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      closed = true;
      out.clear();
    }
    ::shutdown(fd.get(), SHUT_RDWR);
    return true;
  }
  bool gone() {
    std::lock_guard lock(mu);
    return closed;
  }

  const base::UniqueFd fd;
  const std::string remote;
  const uint32_t uid;

  // The serving task's alone.
  base::LineScanner scanner{kMaxRequestLine, base::OverLong::kFail};
  bool busy = false;              // a command of it is with a worker
  bool input_ended = false;       // the peer has finished sending
  base::TimePoint idle_deadline;  // for the next request line, while not busy
  size_t written = 0;             // bytes of the first queued line already sent
  bool writing = false;           // the first queued line has begun to go out
  base::TimePoint send_deadline;  // for that line

  // Shared with the tasks that broadcast or drop.
  std::mutex mu;
  std::deque<Line> out;  // lines waiting to go out, in the order queued
  bool closed = false;
};

SocketServer::SocketServer(std::string path, std::shared_ptr<CommandHandler> handler,
                           SocketServerOptions options)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      clock_(*options.Clock),
      console_user_(options.ConsoleUser ? std::move(options.ConsoleUser)
                                        : ConsoleUserFunc(core::ConsoleUser)),
      idle_timeout_(options.IdleTimeout),
      send_timeout_(options.SendTimeout),
      ownership_interval_(options.OwnershipInterval),
      on_console_change_(std::move(options.OnConsoleUserChange)) {}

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
  (void)base::SetFdFlags(wake->first.get(), true);
  (void)base::SetFdFlags(wake->second.get(), true);
  listener_ = std::move(*listener);
  wake_ = std::make_shared<WakePipe>(std::move(wake->first), std::move(wake->second));
  started_ = true;
  daemon_stop_ = stop;

  followConsoleUser(true);
  next_ownership_check_ = Later(clock_.Now(), ownership_interval_);
  base::log::Info("socket server listening", {{"path", path_}});

  // The workers first: the loop reads whether there are any.
  for (size_t i = 0; i < kSlowCommandWorkers; ++i) {
    auto worker = base::StartThread("control worker", [this] { work(); });
    if (!worker) {
      // Fewer workers only mean fewer slow commands at once; with none the serving
      // task runs them itself.
      base::log::Warn("could not start a control worker", {{"error", worker.error()}});
      break;
    }
    workers_.push_back(std::move(*worker));
  }
  auto task = base::StartThread("control", [this] { loop(); });
  if (!task) {
    // Without its task the server is as good as closed.
    stopWorkers();
    listener_.Reset();
    removeSocketFile();
    return base::Fail(fmt::format("starting socket server: {}", task.error().text()));
  }
  loop_ = std::move(*task);
  // The stopper. Runs at once when the stop signal has already fired.
  on_daemon_stop_.emplace(stop, std::function<void()>([this] { stopTasks(); }));
  return {};
}

void SocketServer::stopTasks() {
  tasks_stop_.request_stop();
  wake();
}

void SocketServer::WakePipe::Wake() const {
  char b = 1;
  (void)!::write(write.get(), &b, 1);  // a full pipe wakes the loop as well
}

void SocketServer::wake() {
  if (wake_) wake_->Wake();
}

void SocketServer::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!started_) return;

  on_daemon_stop_.reset();  // waits for a stopper that is running right now
  ending_ = true;
  stopTasks();
  if (loop_.joinable()) loop_.join();  // closes the listener and every client
  stopWorkers();
  {
    std::lock_guard lock(jobs_mu_);
    jobs_.clear();
    answers_.clear();
  }
  removeSocketFile();
}

void SocketServer::stopWorkers() {
  {
    std::lock_guard lock(jobs_mu_);
    workers_stop_ = true;
  }
  jobs_cv_.notify_all();
  workers_.clear();  // joins them, each after the command it runs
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

void SocketServer::FollowConsoleUser() {
  {
    std::lock_guard lifecycle(lifecycle_mu_);
    if (!started_ || stopped_) return;
  }
  followConsoleUser(false);
}

void SocketServer::followConsoleUser(bool periodic) {
  std::lock_guard owner_lock(owner_mu_);
  auto user = console_user_();
  const int64_t uid = user ? static_cast<int64_t>(user->uid) : -1;
  if (uid != owner_uid_.load()) {
    // At once, before waiting for commands under way: none of them can answer any more.
    dropStrangers(uid);
    {
      std::unique_lock commands(commands_mu_);
      // Again: a client may have come in before the lock, under the former owner.
      dropStrangers(uid);
      owner_uid_.store(uid);
      if (on_console_change_) {
        on_console_change_(user ? std::optional(*user) : std::nullopt);
      }
    }
    handSocket(user);
    return;
  }
  // A failed hand-over is retried by the periodic check only, not by every command.
  if (periodic) handSocket(user);
}

void SocketServer::dropStrangers(int64_t owner) {
  std::vector<ConnectionPtr> strangers;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      if (!peerAllowed(c->uid, owner)) strangers.push_back(c);
    }
  }
  for (const auto& c : strangers) dropWithNotice(c);
}

void SocketServer::handSocket(const base::Result<platform::ConsoleUserInfo>& user) {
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

  if (!user) {
    if (socket_uid_ != -1) {
      base::log::Info("no console user, socket locked to root", {{"path", path_}});
      if (auto st = chownSocket(::geteuid(), ::getegid()); !st) {
        base::log::Warn("could not give socket back to daemon user", {{"error", st.error()}});
      } else {
        socket_uid_ = -1;
      }
    }
    if (auto st = chmodSocket(); !st) {
      base::log::Warn("could not chmod socket", {{"error", st.error()}});
    }
    return;
  }
  if (static_cast<int64_t>(user->uid) == socket_uid_) return;
  if (auto st = chownSocket(user->uid, user->gid); !st) {
    base::log::Warn("could not chown socket to console user",
                    {{"user", user->name}, {"error", st.error()}});
    return;
  }
  if (auto st = chmodSocket(); !st) {
    base::log::Warn("could not chmod socket", {{"error", st.error()}});
    return;
  }
  socket_uid_ = user->uid;
  base::log::Info("socket ownership set to console user",
                  {{"user", user->name}, {"uid", user->uid}, {"path", path_}});
}

bool SocketServer::peerAllowed(uint32_t uid) const { return peerAllowed(uid, owner_uid_.load()); }

bool SocketServer::peerAllowed(uint32_t uid, int64_t owner) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  return owner >= 0 && static_cast<int64_t>(uid) == owner;
}

bool SocketServer::drop(const ConnectionPtr& c) {
  {
    std::unique_lock lock(mu_);
    clients_.erase(c);
  }
  if (!c->close()) return false;
  wake();  // the loop closes it
  return true;
}

void SocketServer::dropWithNotice(const ConnectionPtr& c, std::string_view error) {
  if (!drop(c)) return;
  if (error.empty()) {
    base::log::Debug("socket client dropped", {{"remote", c->remote}});
  } else {
    base::log::Debug("socket client dropped", {{"remote", c->remote}, {"error", error}});
  }
}

// --- the serving task ---

namespace {

// A descriptor to give back when the process has none left, so that a waiting connection
// can still be taken and closed instead of being offered again and again.
base::UniqueFd SpareFd() { return base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

int PollTimeout(base::TimePoint now, base::TimePoint at) {
  if (at == base::TimePoint::max()) return -1;
  if (at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

void SocketServer::loop() {
  base::SetThreadName("kv-control");
  spare_ = SpareFd();
  std::vector<pollfd> fds;
  std::vector<ConnectionPtr> polled;
  base::Duration backoff{0};
  while (!ending_.load()) {
    if (tasks_stop_.stop_requested() && listener_.valid()) closeListener();
    takeAnswers();
    for (size_t i = 0; i < connections_.size(); ++i) {
      const ConnectionPtr c = connections_[i];
      if (c->pending()) flush(c);
      // A client whose input has ended goes once its answers are out.
      if (c->input_ended && !c->busy && !c->pending()) drop(c);
    }
    sweep();
    const base::TimePoint next = checkDeadlines();
    sweep();

    fds.clear();
    polled.clear();
    fds.push_back({wake_->read.get(), POLLIN, 0});
    if (listener_.valid()) fds.push_back({listener_.get(), POLLIN, 0});
    const size_t first_client = fds.size();
    for (const auto& c : connections_) {
      short events = 0;
      if (!c->busy && !c->input_ended) events |= POLLIN;
      if (c->pending()) events |= POLLOUT;
      // A client waiting on a worker with nothing to send is left alone: its hang-up
      // would only wake the loop again and again.
      if (events == 0) continue;
      fds.push_back({c->fd.get(), events, 0});
      polled.push_back(c);
    }
    wakeAt(next);
    int r = ::poll(fds.data(), fds.size(), PollTimeout(clock_.Now(), next));
    if (r < 0) {
      if (errno == EINTR) continue;
      base::log::Warn("socket server poll error", {{"error", base::Errno("poll").error()}});
      backoff = backoff.count() == 0
                    ? base::Duration(std::chrono::milliseconds(5))
                    : std::min<base::Duration>(backoff * 2, std::chrono::seconds(1));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = base::Duration(0);
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wake_->read.get(), buf, sizeof(buf)) > 0) {
      }
    }
    if (first_client == 2 && fds[1].revents != 0) acceptClients();
    for (size_t i = 0; i < polled.size(); ++i) {
      const short ev = fds[first_client + i].revents;
      const ConnectionPtr& c = polled[i];
      if (ev == 0 || c->gone()) continue;
      if (ev & POLLOUT) flush(c);
      if (!c->busy && !c->input_ended && (ev & (POLLIN | POLLHUP | POLLERR))) readFrom(c);
      if ((ev & (POLLHUP | POLLERR)) && !(ev & POLLIN) && c->pending()) flush(c);
    }
  }
  if (listener_.valid()) closeListener();
  timer_.reset();
  for (const auto& c : connections_) drop(c);
  connections_.clear();
}

void SocketServer::wakeAt(base::TimePoint at) {
  if (at >= timer_at_ && timer_) return;  // an earlier wake is armed already
  if (at == base::TimePoint::max()) return;
  if (timer_) timer_->Stop();
  timer_at_ = at;
  const base::TimePoint now = clock_.Now();
  auto in = at > now ? at - now : base::TimePoint::duration::zero();
  // The pipe, not the server: a timer that fires late may outlive the server.
  timer_ = clock_.AfterFunc(std::chrono::duration_cast<base::Duration>(in),
                            [pipe = wake_] { pipe->Wake(); });
}

base::TimePoint SocketServer::checkDeadlines() {
  const base::TimePoint now = clock_.Now();
  if (timer_ && timer_at_ <= now) {
    timer_.reset();
    timer_at_ = base::TimePoint::max();
  }
  if (now >= next_ownership_check_) {
    followConsoleUser(true);
    next_ownership_check_ = Later(now, ownership_interval_);
    ownership_checks_.fetch_add(1);
  }
  base::TimePoint next = next_ownership_check_;
  for (const auto& c : connections_) {
    if (c->gone()) continue;
    if (c->writing && c->pending()) {
      if (now >= c->send_deadline) {
        dropWithNotice(c, TimeoutError("write").text());
        continue;
      }
      next = std::min(next, c->send_deadline);
    }
    if (!c->busy && !c->input_ended) {
      if (now >= c->idle_deadline) {
        base::log::Debug("socket client scanner error",
                         {{"remote", c->remote}, {"error", TimeoutError("read")}});
        drop(c);
        continue;
      }
      next = std::min(next, c->idle_deadline);
    }
  }
  return next;
}

void SocketServer::sweep() {
  std::erase_if(connections_, [](const ConnectionPtr& c) { return c->gone(); });
}

void SocketServer::acceptClients() {
  // A few at a time, so that a crowd at the door does not starve the clients inside.
  for (int n = 0; n < 16 && listener_.valid(); ++n) {
    auto conn = platform::AcceptUnix(listener_.get());
    if (!conn) {
      int e = conn.error().errnum();
      // Nobody waiting after all, or a peer that left before we took it.
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR || e == ECONNABORTED) continue;
      if ((e == EMFILE || e == ENFILE) && spare_.valid()) {
        // Out of descriptors: take the waiting peer with the spare one and close it.
        spare_.Reset();
        (void)platform::AcceptUnix(listener_.get());  // and closes it at once
        spare_ = SpareFd();
        base::log::Warn("out of file descriptors, socket client refused",
                        {{"error", conn.error()}});
        continue;
      }
      base::log::Warn("socket accept error", {{"error", conn.error()}});
      // Errors such as running out of descriptors last a while: a short pause keeps
      // the loop from spinning on them and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    if (!spare_.valid()) spare_ = SpareFd();

    if (!roomForClient(conn->get())) continue;  // closes it
    followConsoleUser(false);
    auto cred = platform::PeerCredentials(conn->get());
    if (!cred) {
      base::log::Debug("socket client refused", {{"error", cred.error()}});
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(*conn), RemoteText(*cred), cred->uid);
    {
      // Checked under the lock that a change of owner takes to drop the old owner's
      // clients, so no client of a former owner slips in between.
      std::unique_lock lock(mu_);
      if (!peerAllowed(c->uid)) {
        lock.unlock();
        base::log::Debug("socket client refused", {{"remote", c->remote}, {"uid", c->uid}});
        continue;
      }
      clients_.insert(c);
    }
    c->idle_deadline = Later(clock_.Now(), idle_timeout_);
    connections_.push_back(c);
    base::log::Debug("socket client connected", {{"remote", c->remote}});
  }
}

bool SocketServer::roomForClient(int fd) {
  sweep();
  const size_t served = connections_.size();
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

void SocketServer::readFrom(const ConnectionPtr& c) {
  // One read per wake-up: a client that sends without pause shares the loop fairly.
  std::span<char> space = c->scanner.Space();
  ssize_t n = ::recv(c->fd.get(), space.data(), space.size(), 0);
  if (n > 0) {
    c->scanner.Commit(static_cast<size_t>(n));
  } else if (n == 0) {
    c->scanner.MarkEnd();
  } else {
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return;
    base::log::Debug("socket client scanner error",
                     {{"remote", c->remote}, {"error", base::Error::FromErrno("read", "", err)}});
    drop(c);
    return;
  }
  serveLines(c);
}

void SocketServer::serveLines(const ConnectionPtr& c) {
  while (!c->busy && !c->gone()) {
    auto line = c->scanner.Next();
    if (!line) {
      // The only error a scanner has.
      base::log::Debug(
          "socket client scanner error",
          {{"remote", c->remote},
           {"error", fmt::format("request line longer than {} bytes", kMaxRequestLine)}});
      drop(c);
      return;
    }
    if (!*line) {
      if (c->scanner.ended()) c->input_ended = true;
      return;
    }
    if (daemon_stop_.stop_requested() || tasks_stop_.stop_requested()) {
      drop(c);  // let go unanswered
      return;
    }
    if ((*line)->empty()) continue;
    runCommand(c, **line);
  }
}

void SocketServer::runCommand(const ConnectionPtr& c, const std::string& line) {
  static const Line kInvalidReply = [] {
    Response r;
    r.Err = std::string(kInvalidJSON);
    return std::make_shared<const std::string>(EncodeResponse(r) + "\n");
  }();

  // The console user may have changed since the last command; a client that may no
  // longer talk gets no answer.
  followConsoleUser(false);
  auto cmd = DecodeCommand(line);
  if (!cmd) {
    if (!peerAllowed(c->uid)) {
      dropWithNotice(c);
      return;
    }
    c->reply(kInvalidReply);
  } else if (!workers_.empty() && handler_->Slow(*cmd)) {
    c->busy = true;
    {
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back({c, std::move(*cmd)});
    }
    jobs_cv_.notify_one();
    return;
  } else {
    std::optional<std::string> reply;
    {
      std::shared_lock commands(commands_mu_);
      reply = execute(*c, *cmd);
    }
    if (!reply) {
      dropWithNotice(c);
      return;
    }
    c->reply(std::make_shared<const std::string>(std::move(*reply)));
  }
  c->idle_deadline = Later(clock_.Now(), idle_timeout_);
  flush(c);
}

std::optional<std::string> SocketServer::execute(const Connection& c, const Command& cmd) {
  if (!peerAllowed(c.uid)) return std::nullopt;
  std::string reply;
  try {
    Response resp = handler_->Handle(cmd);
    resp.ID = cmd.ID;
    reply = EncodeResponse(resp);
  } catch (const std::exception& e) {
    // A handler fault must not take the daemon down with it.
    base::log::Error("command handler failed", {{"cmd", cmd.Cmd}, {"error", e.what()}});
    reply =
        EncodeResponse(Response{.ID = cmd.ID, .OK = false, .Data = {}, .Err = "internal error"});
  }
  reply += '\n';
  return reply;
}

void SocketServer::work() {
  base::SetThreadName("kv-control-job");
  for (;;) {
    SlowJob job;
    {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return workers_stop_ || !jobs_.empty(); });
      if (workers_stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::optional<std::string> reply;
    if (!job.client->gone()) {
      std::shared_lock commands(commands_mu_);
      reply = execute(*job.client, job.command);
    }
    {
      std::lock_guard lock(jobs_mu_);
      answers_.push_back({std::move(job.client), std::move(reply)});
    }
    wake();
  }
}

void SocketServer::takeAnswers() {
  std::deque<Answer> answers;
  {
    std::lock_guard lock(jobs_mu_);
    answers.swap(answers_);
  }
  for (auto& a : answers) {
    const ConnectionPtr& c = a.client;
    c->busy = false;
    if (c->gone()) continue;
    if (!a.reply) {
      dropWithNotice(c);
      continue;
    }
    c->reply(std::make_shared<const std::string>(std::move(*a.reply)));
    c->idle_deadline = Later(clock_.Now(), idle_timeout_);
    flush(c);
    serveLines(c);  // the lines that came meanwhile
  }
}

void SocketServer::flush(const ConnectionPtr& c) {
  for (;;) {
    Line line;
    {
      std::lock_guard lock(c->mu);
      if (c->closed || c->out.empty()) return;
      line = c->out.front();
    }
    if (!c->writing) {
      c->writing = true;
      c->written = 0;
      c->send_deadline = Later(clock_.Now(), send_timeout_);
    }
    std::string_view rest = std::string_view(*line).substr(c->written);
    while (!rest.empty()) {
      long n = base::SendNoSignal(c->fd.get(), rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        c->written += static_cast<size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;  // on at POLLOUT, by the deadline
      // A partial line would corrupt every later one: the client goes.
      dropWithNotice(c, base::Error::FromErrno("write", "", err).text());
      return;
    }
    c->writing = false;
    c->written = 0;
    std::lock_guard lock(c->mu);
    if (!c->out.empty()) c->out.pop_front();
  }
}

void SocketServer::Broadcast(const WriteJsonFunc& value) { BroadcastEncoded(EncodeValue(value)); }

void SocketServer::BroadcastEncoded(std::string_view json) {
  if (json.empty() || json.find('\n') != std::string_view::npos) {
    base::log::Warn("broadcast value is not one JSON line", {{"size", json.size()}});
    return;
  }
  auto line = std::make_shared<std::string>(json);
  *line += '\n';
  std::vector<ConnectionPtr> behind;
  bool queued = false;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      if (c->offer(line)) {
        queued = true;
      } else {
        behind.push_back(c);
      }
    }
  }
  for (const auto& c : behind) dropWithNotice(c, "too far behind");
  if (queued) wake();
}

}  // namespace control
