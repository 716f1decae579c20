#include "notify/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/regular_file.h"

namespace notify {
namespace {

constexpr std::string_view kSuffix = ".msg";
// A message is a few hundred bytes; anything far larger was not written by us.
constexpr size_t kMaxFileBytes = 1 << 20;

std::string FileName(uint64_t seq, Channel c) {
  return fmt::format("{:020}-{}{}", seq, ChannelName(c), kSuffix);
}

// "<digits>-<channel>.msg" -> sequence and channel.
std::optional<std::pair<uint64_t, Channel>> ParseName(std::string_view name) {
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + dash, seq);
  if (ec != std::errc() || p != name.data() + dash) return std::nullopt;
  auto c = ChannelFromName(name.substr(dash + 1));
  if (!c) return std::nullopt;
  return std::pair{seq, *c};
}

std::string Encode(const SpoolEntry& e) {
  base::json::Writer w;
  w.BeginObject().Field("channel", ChannelName(e.channel)).Field("delivery", e.delivery_id);
  w.Field("kind", e.message.kind).Field("title", e.message.title);
  w.Field("text", e.message.text).Field("urgent", e.message.urgent);
  w.Key("tags").BeginArray();
  for (const auto& t : e.message.tags) w.String(t);
  w.EndArray().Field("event", e.message.event).EndObject();
  return w.Take() + "\n";
}

base::Result<SpoolEntry> Decode(std::string_view text, uint64_t seq, Channel c) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  SpoolEntry e{seq, c, "", {}};
  try {
    e.delivery_id = v->at("delivery").get<std::string>();
    e.message.kind = v->at("kind").get<std::string>();
    e.message.title = v->at("title").get<std::string>();
    e.message.text = v->at("text").get<std::string>();
    e.message.urgent = v->at("urgent").get<bool>();
    e.message.tags = v->at("tags").get<std::vector<std::string>>();
    e.message.event = v->at("event").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return base::Fail("malformed spool entry");
  }
  return e;
}

}  // namespace

Spool::Spool(std::string dir, base::UniqueFd fd, size_t max_messages, size_t max_bytes)
    : dir_(std::move(dir)),
      fd_(std::move(fd)),
      max_messages_(max_messages),
      max_bytes_(max_bytes),
      mu_(std::make_unique<std::mutex>()) {}
Spool::Spool(Spool&&) noexcept = default;
Spool::~Spool() = default;

base::Result<Spool> Spool::Open(const std::string& dir, size_t max_messages, size_t max_bytes) {
  if (auto st = base::MakeDirs(dir, 0700); !st) return std::unexpected(st.error());
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::Errno("open", dir);
  base::UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Errno("stat", dir);
  if (st.st_uid != ::geteuid())
    return base::Fail(fmt::format("open {}: not owned by this user", dir));
  // The messages are the user's alone, whatever an earlier hand left the mode at.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return base::Errno("chmod", dir);
  }
  // One notify per spool: two would number their messages alike and send each other's.
  // The lock lives as long as the descriptor, and goes with the process however it ends.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Fail(
          fmt::format("korvalen notify is already running for this user (spool {})", dir));
    }
    return base::Errno("lock", dir);
  }
  Spool s(dir, std::move(fd), max_messages, max_bytes);

  int listing_fd = ::dup(s.fd_.get());
  if (listing_fd < 0) return base::Errno("open", dir);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return base::Errno("open", dir);
  }
  std::vector<std::string> torn;
  while (struct dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    struct stat fst;
    if (::fstatat(s.fd_.get(), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(fst.st_mode)) {
      continue;
    }
    if (name.starts_with(".") && name.ends_with(".tmp") && name.find(".msg.") != name.npos) {
      torn.emplace_back(name);
      continue;
    }
    auto parsed = ParseName(name);
    if (!parsed) continue;
    s.index_[parsed->first] = Meta{parsed->second, static_cast<size_t>(fst.st_size)};
    s.bytes_ += static_cast<size_t>(fst.st_size);
    s.next_seq_ = std::max(s.next_seq_, parsed->first + 1);
  }
  ::closedir(listing);
  for (const auto& name : torn) ::unlinkat(s.fd_.get(), name.c_str(), 0);
  return s;
}

SpoolEntry Spool::Add(Channel c, const Message& m) {
  std::lock_guard lock(*mu_);
  SpoolEntry e{next_seq_++, c, NewDeliveryId(), m};
  std::string bytes = Encode(e);
  // Behind messages that are still in memory only, a new one waits in memory too: the
  // files must never skip one, or a restart would send them out of order.
  bool written = false;
  if (!degraded_ || WriteHeldLocked()) {
    if (auto st = WriteLocked(e, bytes); st) {
      written = true;
      WrittenLocked();
    } else {
      FailedLocked(st.error());
    }
  }
  index_[e.seq] = Meta{c, bytes.size(), written ? nullptr : std::make_shared<SpoolEntry>(e)};
  bytes_ += bytes.size();
  while (index_.size() > max_messages_ || bytes_ > max_bytes_) {
    auto oldest = index_.begin();
    if (oldest->first == e.seq) break;  // keep the newest, whatever its size
    base::log::Warn("notify spool full, dropping the oldest message",
                    {{"channel", ChannelName(oldest->second.channel)},
                     {"messages", index_.size()},
                     {"bytes", bytes_}});
    RemoveLocked(oldest->first);
  }
  return e;
}

base::Status Spool::WriteLocked(const SpoolEntry& e, const std::string& bytes) {
  std::string name = FileName(e.seq, e.channel);
  return base::ReplaceFileAt(fd_.get(), name.c_str(), bytes, base::ReplaceMode{.mode = 0600},
                             dir_ + "/" + name);
}

bool Spool::WriteHeldLocked() {
  bool wrote = false;
  for (auto& [seq, meta] : index_) {
    if (!meta.held) continue;
    if (auto st = WriteLocked(*meta.held, Encode(*meta.held)); !st) {
      FailedLocked(st.error());
      return false;
    }
    meta.held.reset();
    wrote = true;
  }
  if (wrote) WrittenLocked();
  return true;
}

void Spool::FailedLocked(const base::Error& e) {
  if (!degraded_) {
    base::log::Warn("notify spool cannot be written, keeping messages in memory until it can",
                    {{"dir", dir_}, {"error", e}});
  }
  degraded_ = e;
}

void Spool::WrittenLocked() {
  if (!degraded_) return;
  degraded_.reset();
  base::log::Info("notify spool written again", {{"dir", dir_}});
}

std::optional<SpoolEntry> Spool::Oldest(Channel c) {
  std::lock_guard lock(*mu_);
  if (degraded_) WriteHeldLocked();
  for (auto it = index_.begin(); it != index_.end();) {
    if (it->second.channel != c) {
      ++it;
      continue;
    }
    if (it->second.held) return *it->second.held;
    uint64_t seq = it->first;
    std::string name = FileName(seq, c);
    auto text = base::ReadRegularAt(fd_.get(), name.c_str(), kMaxFileBytes, dir_ + "/" + name);
    base::Result<SpoolEntry> e =
        text ? Decode(*text, seq, c) : base::Result<SpoolEntry>(std::unexpected(text.error()));
    if (e) return *e;
    base::log::Warn("notify spool entry unreadable, dropped",
                    {{"channel", ChannelName(c)}, {"file", name}, {"error", e.error()}});
    ++it;
    RemoveLocked(seq);
  }
  return std::nullopt;
}

void Spool::Remove(uint64_t seq) {
  std::lock_guard lock(*mu_);
  RemoveLocked(seq);
}

void Spool::RemoveLocked(uint64_t seq) {
  auto it = index_.find(seq);
  if (it == index_.end()) return;
  std::string name = FileName(seq, it->second.channel);
  if (!it->second.held && ::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    base::log::Warn("notify spool: cannot remove",
                    {{"file", name}, {"error", std::strerror(errno)}});
  }
  bytes_ -= it->second.bytes;
  index_.erase(it);
}

size_t Spool::size() const {
  std::lock_guard lock(*mu_);
  return index_.size();
}

std::optional<base::Error> Spool::Degraded() const {
  std::lock_guard lock(*mu_);
  return degraded_;
}

base::Status Spool::Probe(const std::string& dir, const Message& sample) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::Errno("open", dir);
  base::UniqueFd fd(raw);
  // Not a message's name, so a notify that indexes the spool meanwhile passes it by.
  const std::string name = fmt::format("probe-{}.tmp", ::getpid());
  SpoolEntry e{0, Channel::kNtfy, NewDeliveryId(), sample};
  if (auto st = base::ReplaceFileAt(fd.get(), name.c_str(), Encode(e),
                                    base::ReplaceMode{.mode = 0600}, dir + "/" + name);
      !st) {
    return st;
  }
  ::unlinkat(fd.get(), name.c_str(), 0);
  return {};
}

}  // namespace notify
