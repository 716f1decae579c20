// The spool of `korvalen notify`: every message is written here, one file per channel
// and message, before it is sent, and removed once the channel took it, so a crash or
// kill -9 loses nothing. Files are named "<sequence>-<channel>.msg" and handed out
// oldest first per channel. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "notify/channels.h"
#include "notify/message.h"

namespace notify {

struct SpoolEntry {
  uint64_t seq = 0;
  Channel channel = Channel::kNtfy;
  std::string delivery_id;
  Message message;
};

class Spool {
 public:
  static constexpr size_t kMaxMessages = 1000;
  static constexpr size_t kMaxBytes = 10 << 20;

  // Opens (creating, mode 0700) the spool directory, locks it for as long as the spool
  // lives ("korvalen notify is already running for this user (spool <dir>)" while
  // another holds it), and indexes what an earlier run left there. Unreadable or foreign entries
  // are left alone; a torn write of an earlier run (its temporary file) is removed.
  static base::Result<Spool> Open(const std::string& dir, size_t max_messages = kMaxMessages,
                                  size_t max_bytes = kMaxBytes);
  Spool(Spool&&) noexcept;
  ~Spool();

  // Writes the message for the channel (file mode 0600) and returns its entry. When the
  // spool then holds too much, the oldest messages go first, each with a warning.
  base::Result<SpoolEntry> Add(Channel c, const Message& m);
  // The oldest message waiting for the channel. One whose file no longer reads is
  // dropped with a warning and the next is tried.
  std::optional<SpoolEntry> Oldest(Channel c);
  void Remove(uint64_t seq);
  size_t size() const;
  const std::string& dir() const { return dir_; }

 private:
  struct Meta {
    Channel channel;
    size_t bytes;
  };
  Spool(std::string dir, base::UniqueFd fd, size_t max_messages, size_t max_bytes);
  void RemoveLocked(uint64_t seq);

  std::string dir_;
  base::UniqueFd fd_;
  size_t max_messages_;
  size_t max_bytes_;
  mutable std::unique_ptr<std::mutex> mu_;
  std::map<uint64_t, Meta> index_;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 1;
};

}  // namespace notify
