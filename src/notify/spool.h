// The spool of `korvalen notify`: every message is written here, one file per channel
// and message, before it is sent, and removed once the channel took it, so a crash or
// kill -9 loses nothing. Files are named "<sequence>-<channel>.msg" and handed out
// oldest first per channel. Thread-safe.
//
// The spool may live on a filesystem other users can fill. A message whose file cannot
// be written is kept in memory instead and handed out like the others; the spool is then
// degraded (one WARN) until a write succeeds again, when what it holds in memory is
// written out (one INFO).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

  // Writes the message for the channel (file mode 0600), or keeps it in memory when
  // that fails or the spool is degraded and what it holds still cannot be written, and
  // returns its entry. When the spool then holds too much, the oldest messages go first,
  // each with a warning.
  SpoolEntry Add(Channel c, const Message& m);
  // The oldest message waiting for the channel. One whose file no longer reads is
  // dropped with a warning and the next is tried. While messages are held in memory it
  // first tries to write them out, so a spool stays degraded no longer than the next
  // delivery attempt after the space comes back.
  std::optional<SpoolEntry> Oldest(Channel c);
  void Remove(uint64_t seq);
  // Messages waiting, in files and in memory.
  size_t size() const;
  // The error of the write that made the spool degraded; nullopt while it is not.
  std::optional<base::Error> Degraded() const;
  const std::string& dir() const { return dir_; }

  // Whether a message could be spooled in `dir` now: writes `sample` there as a message
  // file would hold it, under a name that is no message's, and removes it again. For
  // `notify --test`, beside a running notify whose messages it leaves alone. Error: the
  // write's, or opening `dir` (errnum ENOENT when notify has never run).
  static base::Status Probe(const std::string& dir, const Message& sample);

 private:
  struct Meta {
    Channel channel;
    size_t bytes;
    std::shared_ptr<const SpoolEntry> held;  // set while the message is in memory only
  };
  Spool(std::string dir, base::UniqueFd fd, size_t max_messages, size_t max_bytes);
  void RemoveLocked(uint64_t seq);
  base::Status WriteLocked(const SpoolEntry& e, const std::string& bytes);
  // Writes what is held in memory, oldest first; false when a write failed.
  bool WriteHeldLocked();
  void FailedLocked(const base::Error& e);
  void WrittenLocked();

  std::string dir_;
  base::UniqueFd fd_;
  size_t max_messages_;
  size_t max_bytes_;
  mutable std::unique_ptr<std::mutex> mu_;
  std::map<uint64_t, Meta> index_;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 1;
  std::optional<base::Error> degraded_;
};

}  // namespace notify
