// The event log: what the daemon sees, persisted as JSON lines in "events.jsonl" inside
// the configuration directory, with one older generation "events.jsonl.1".
//
// Every line is written with a single write(2) on an O_APPEND descriptor and no
// user-space buffering, so a line is on disk for the next reader as soon as the call
// returns and a crash can lose at most the line being written. The directory belongs to
// the console user, who could plant links in it: the log opens, creates, rotates and
// reads its files relative to a descriptor of the directory and never through a
// symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "core/types.h"

namespace eventlog {

// One line of the log, and the element of the event commands' replies. The fields are
// in key order; every key but "type" and "timestamp" is left out when empty or zero.
struct EventLogEntry {
  std::string Type;       // "event", "incident_start", "incident_end" or "motion_burst"
  std::string Timestamp;  // UTC, whole seconds: 2026-05-01T09:30:00Z
  std::string Trigger;    // event type of a non-motion event; "multi" on incident lines
  double Amplitude = 0;   // g, motion events only
  std::string Severity;
  std::map<std::string, std::string> Details;  // empty: absent
  int64_t DurationMs = 0;
  double PeakAmplitude = 0;
  std::string PeakSeverity;
  int64_t EventCount = 0;

  bool operator==(const EventLogEntry&) const = default;
};

// Writes `e` as one JSON object, keys in the order above, empty ones left out.
void WriteEventLogEntry(base::json::Writer& w, const EventLogEntry& e);

// Hands a directory and every entry directly inside it to the console user. May be
// empty, in which case ownership is left alone.
using FixOwnershipFunc = std::function<base::Status(const std::string& dir)>;

// Largest size "events.jsonl" may have when a write begins; the write that finds it at
// this size or more first moves it to "events.jsonl.1".
inline constexpr int64_t kEventLogRotateBytes = 50 * 1024 * 1024;
// Longest line, line feed included, that ReadLast accepts.
inline constexpr size_t kEventLogMaxLine = 256 * 1024;
// Most details a decoded entry keeps; the daemon writes at most four. A line may hold
// thousands of tiny ones, and each costs a hundred bytes or more once decoded: the first
// this many in key order are kept, the rest dropped (a value that is not a string still
// rejects the line, wherever it is).
inline constexpr size_t kEventLogMaxDetails = 64;
// Most reads of the log that run at once; a further one waits for one of them to end.
inline constexpr int kEventLogMaxReaders = 2;

// What ReadLast may return beside the count.
struct ReadLastLimits {
  // Only entries this accepts are returned; every decodable line still counts toward
  // the n asked for. Empty: all.
  std::function<bool(const EventLogEntry&)> Keep;
  // Most bytes the returned entries may take written as a JSON list (each as
  // WriteEventLogEntry writes it, with the brackets and commas). Reading stops at the
  // first entry that would pass it, so no more than this is ever held.
  size_t MaxBytes = 16 * 1024 * 1024;
};

// The answer of ReadLast: the entries, oldest first, and whether MaxBytes stopped the
// read before it had the count asked for.
struct EventLogRead {
  std::vector<EventLogEntry> Entries;
  bool Cut = false;
};

// Thread-safe: every write holds the log's one lock from start to end, so lines never
// interleave and rotation never races a write. A read holds it only to open the file and
// take its size, so a long read never delays an event being logged.
class EventLog {
 public:
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Each builds the line for its record and appends it. Failures are logged
  // ("event log write failed"), never returned; after a failed reopen or Close the
  // line is dropped.
  void LogEvent(const core::Event& e);
  void LogIncidentStart(const core::Incident& inc);
  void LogIncidentEnd(const core::Incident& inc);
  void LogMotionBurst(const core::MotionBurst& b);

  // The last `n` (at least 1) decodable lines of the current file, oldest first, those
  // that `limits.Keep` accepts and no more of the newest of them than fit in
  // `limits.MaxBytes`. A missing file gives no entries and no error; blank, torn and
  // foreign lines are skipped; an entry keeps at most kEventLogMaxDetails details. The
  // file is read backwards from its end as it was when the call began (later appends
  // are not seen) and only as far as the n-th newest entry or the byte budget, so the
  // cost follows those, not the file's size. A line longer than kEventLogMaxLine within
  // that stretch fails with "scanning event log: ...". The older generation is never
  // read. At most kEventLogMaxReaders calls read at once; others wait their turn.
  base::Result<EventLogRead> ReadLast(int n, const ReadLastLimits& limits);
  // ReadLast(n, {}).Entries.
  base::Result<std::vector<EventLogEntry>> ReadLast(int n);

  // Closes the current file and lets go of its directory; "invalid argument" when no
  // file is open. Later writes are dropped and reads find no entries until a Reopen.
  base::Status Close();

  // Moves the log to `dir` (another user's configuration directory, after a change at
  // the console): makes and opens it as NewEventLog does, then every later line and
  // read goes there and the directory is handed over again. Nothing moves when `dir` is
  // the current one. On an error ("creating log directory: ...", "opening event log:
  // ...") the current file is closed, so no later line lands in the previous directory.
  base::Status Reopen(const std::string& dir);
  // The directory the log writes to.
  std::string Dir();

 private:
  friend base::Result<std::unique_ptr<EventLog>> NewEventLog(const std::string& dir,
                                                             FixOwnershipFunc fix_ownership);
  friend std::unique_ptr<EventLog> NewClosedEventLog(FixOwnershipFunc fix_ownership);
  EventLog(std::string dir, base::UniqueFd dir_fd);

  void write(const EventLogEntry& e);
  void rotateIfNeeded();  // mu_ held
  // Runs fix_ownership_ on the directory, logging a failure at debug level.
  void handOver(const std::string& dir);
  // Opens (creating) the current file for appending, without following a link.
  base::Status openCurrentLocked();

  std::mutex mu_;
  std::string dir_;   // guarded by mu_
  std::string path_;  // guarded by mu_
  std::counting_semaphore<kEventLogMaxReaders> readers_{kEventLogMaxReaders};
  base::UniqueFd dir_fd_;  // the directory, for every open, rename and remove
  base::UniqueFd fd_;      // the current file; invalid when disabled or closed
  // The file does not end in a line feed (a crash or a failed write cut a line short):
  // the next line starts with one, so the fragment cannot swallow it.
  bool torn_ = false;
  // Hands the directory and the files in it to the console user: at creation, and again
  // for the new file a rotation makes.
  FixOwnershipFunc fix_ownership_;
};

// Creates `dir` (mode 0700, with parents) and opens "events.jsonl" in it for
// appending (created 0600), then hands the directory to `fix_ownership`, as every
// rotation does again for the new file; a failure of that hand-over is logged at debug
// level only. Fails with "creating log directory: ..." or "opening event log: ...".
base::Result<std::unique_ptr<EventLog>> NewEventLog(const std::string& dir,
                                                    FixOwnershipFunc fix_ownership = {});

// A log with no file open yet, as after Close: writes are dropped and reads find no
// entries until Reopen gives it a directory.
std::unique_ptr<EventLog> NewClosedEventLog(FixOwnershipFunc fix_ownership = {});

}  // namespace eventlog
