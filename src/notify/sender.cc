#include "notify/sender.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "base/fd.h"

namespace notify {
namespace {

// Both ends are the same program on the same machine: fixed-width native integers and
// length-prefixed strings. A frame is the magic, the payload's length and the payload;
// the magic changes with the layout, so an old resident and a newer sender (a package
// upgrade in between) fail a request instead of misreading it.
constexpr uint32_t kMagic = 0x4b565331;  // "KVS1"
constexpr uint32_t kMaxPayload = 64u << 20;

class Writer {
 public:
  void U32(uint32_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void I64(int64_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
  }
  std::string Frame() const {
    Writer f;
    f.U32(kMagic);
    f.U32(static_cast<uint32_t>(buf_.size()));
    return f.buf_ + buf_;
  }

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool U32(uint32_t* v) { return Fixed(v); }
  bool I64(int64_t* v) { return Fixed(v); }
  bool Str(std::string* s) {
    uint32_t n = 0;
    if (!U32(&n) || n > rest_.size()) return false;
    s->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  template <class T>
  bool Fixed(T* v) {
    if (rest_.size() < sizeof(T)) return false;
    std::memcpy(v, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  std::string_view rest_;
};

std::string EncodeRequest(const HttpRequest& r, const Endpoints& ep) {
  Writer w;
  w.Str(r.url);
  w.Str(ep.ca_file);
  w.Str(ep.curl_library);
  w.Str(r.signing_key);
  w.U32(static_cast<uint32_t>(r.headers.size()));
  for (const auto& [name, value] : r.headers) {
    w.Str(name);
    w.Str(value);
  }
  w.Str(r.body);
  return w.Frame();
}

bool DecodeRequest(std::string_view payload, HttpRequest* r, Endpoints* ep) {
  Reader in(payload);
  uint32_t n = 0;
  if (!in.Str(&r->url) || !in.Str(&ep->ca_file) || !in.Str(&ep->curl_library) ||
      !in.Str(&r->signing_key) || !in.U32(&n)) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    std::string name, value;
    if (!in.Str(&name) || !in.Str(&value)) return false;
    r->headers.emplace_back(std::move(name), std::move(value));
  }
  return in.Str(&r->body) && in.done();
}

std::string EncodeAnswer(const base::Result<HttpResponse>& resp) {
  Writer w;
  w.U32(resp ? 1 : 0);
  w.I64(resp ? resp->status : 0);
  w.I64(resp && resp->retry_after ? resp->retry_after->count() : -1);
  w.Str(resp ? "" : resp.error().text());
  return w.Frame();
}

base::Result<HttpResponse> DecodeAnswer(std::string_view payload) {
  Reader in(payload);
  uint32_t ok = 0;
  int64_t status = 0, retry_after = 0;
  std::string error;
  if (!in.U32(&ok) || !in.I64(&status) || !in.I64(&retry_after) || !in.Str(&error) || !in.done()) {
    return base::Fail("notify sender: malformed answer");
  }
  if (ok == 0) return base::Fail(error);
  HttpResponse resp;
  resp.status = static_cast<long>(status);
  if (retry_after >= 0) resp.retry_after = std::chrono::seconds(retry_after);
  return resp;
}

// Reads exactly n bytes, waiting until `deadline` when one is set. False at an end of
// file before them; *got tells how many came.
base::Result<bool> ReadFull(int fd, char* buf, size_t n,
                            std::optional<SenderProcess::Clock::time_point> deadline, size_t* got) {
  *got = 0;
  while (*got < n) {
    if (deadline) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - SenderProcess::Clock::now());
      if (left.count() <= 0) return base::Fail("notify sender: no answer in time");
      struct pollfd p = {fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return base::Errno("poll", "notify sender");
      if (r <= 0) continue;
    }
    ssize_t k = ::read(fd, buf + *got, n - *got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", "notify sender");
    }
    if (k == 0) return false;
    *got += static_cast<size_t>(k);
  }
  return true;
}

// One frame's payload; nullopt at an end of file where a frame would start.
base::Result<std::optional<std::string>> ReadFrame(
    int fd, std::optional<SenderProcess::Clock::time_point> deadline) {
  const auto ended = base::Fail("notify sender: the other side ended");
  char head[8];
  size_t got = 0;
  auto full = ReadFull(fd, head, sizeof head, deadline, &got);
  if (!full) return std::unexpected(full.error());
  if (!*full) {
    if (got == 0) return std::optional<std::string>();
    return ended;
  }
  uint32_t magic = 0, len = 0;
  std::memcpy(&magic, head, 4);
  std::memcpy(&len, head + 4, 4);
  if (magic != kMagic || len > kMaxPayload) {
    return base::Fail("notify sender: the other side speaks another protocol");
  }
  std::string payload(len, '\0');
  full = ReadFull(fd, payload.data(), len, deadline, &got);
  if (!full) return std::unexpected(full.error());
  if (!*full) return ended;
  return std::optional<std::string>(std::move(payload));
}

}  // namespace

SenderProcess::SenderProcess(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {
  ::signal(SIGPIPE, SIG_IGN);
}

SenderProcess::~SenderProcess() {
  std::lock_guard lock(mu_);
  EndLocked();
}

bool SenderProcess::running() {
  std::lock_guard lock(mu_);
  return proc_.has_value();
}

void SenderProcess::Cancel() {
  cancelled_ = true;
  if (pid_t pid = pid_.load(); pid > 0) ::kill(pid, SIGKILL);
}

void SenderProcess::EndLocked() {
  if (!proc_) return;
  pid_ = 0;
  // An idle sender is waiting for the next request and leaves at the end of its input;
  // one whose answer went missing is killed.
  proc_->CloseStdin();
  (void)proc_->Wait();
  proc_.reset();
}

void SenderProcess::EndIfIdle(Clock::time_point now, std::chrono::nanoseconds idle) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !proc_ || now - last_used_ < idle) return;
  EndLocked();
}

base::Result<HttpResponse> SenderProcess::Exchange(const std::string& frame, bool* lost) {
  *lost = true;
  if (auto st = base::WriteAll(proc_->stdin_fd(), frame); !st) {
    return base::Wrapped("notify sender", st.error());
  }
  auto payload = ReadFrame(proc_->stdout_fd(), Clock::now() + kAnswerLimit);
  if (!payload) return std::unexpected(payload.error());
  if (!*payload) return base::Fail("notify sender: the process ended");
  *lost = false;
  return DecodeAnswer(**payload);
}

base::Result<HttpResponse> SenderProcess::Post(const HttpRequest& r, const Endpoints& ep) {
  const std::string frame = EncodeRequest(r, ep);
  std::lock_guard lock(mu_);
  if (cancelled_) return base::Fail("notify sender: stopping");
  if (!proc_) {
    auto p = base::Subprocess::Start(
        program_, args_,
        {.in = base::Stdio::kPipe, .out = base::Stdio::kPipe, .err = base::Stdio::kInherit});
    if (!p) return base::Wrapped("notify sender", p.error());
    proc_.emplace(std::move(*p));
    pid_ = proc_->pid();
    // A Cancel that came while it started has not seen this pid.
    if (cancelled_) ::kill(pid_.load(), SIGKILL);
  }
  bool lost = false;
  auto resp = Exchange(frame, &lost);
  last_used_ = Clock::now();
  if (lost) {
    // Dead, stuck or confused: the Deliverer retries the request on a new one.
    proc_->Kill(SIGKILL);
    EndLocked();
  }
  return resp;
}

base::Status ServeSender(int in_fd, int out_fd) {
  for (;;) {
    auto payload = ReadFrame(in_fd, std::nullopt);
    if (!payload) return std::unexpected(payload.error());
    if (!*payload) return {};
    HttpRequest r;
    Endpoints ep;
    base::Result<HttpResponse> resp = base::Fail("malformed request");
    if (DecodeRequest(**payload, &r, &ep)) resp = Post(r, ep);
    if (auto st = base::WriteAll(out_fd, EncodeAnswer(resp)); !st) return st;
  }
}

}  // namespace notify
