#include "eventlog/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/line_scanner.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/time_format.h"

namespace eventlog {

using core::Event;
using core::Incident;
using core::MotionBurst;
namespace {

constexpr const char* kFileName = "events.jsonl";
constexpr const char* kOldFileName = "events.jsonl.1";

std::string joinTriggers(const std::vector<std::string>& triggers) {
  std::string out;
  for (const auto& t : triggers) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Decodes one line the way a standard JSON decoder fills a record: keys matched
// exactly first, else ignoring letter case; unknown keys ignored; a value of the wrong
// type rejects the line. Only JSON objects are entries.
std::optional<EventLogEntry> decodeEntry(std::string_view line) {
  nlohmann::json v = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  EventLogEntry e;
  base::json::ObjectReader r(v, "core.EventLogEntry");
  r.Read("type", e.Type)
      .Read("timestamp", e.Timestamp)
      .Read("trigger", e.Trigger)
      .Read("amplitude", e.Amplitude)
      .Read("severity", e.Severity)
      .Read("duration_ms", e.DurationMs)
      .Read("peak_amplitude", e.PeakAmplitude)
      .Read("peak_severity", e.PeakSeverity)
      .Read("event_count", e.EventCount);
  if (!r.status()) return std::nullopt;

  const nlohmann::json* details = base::json::FindKey(v, "details");
  if (details != nullptr && !details->is_null()) {
    if (!details->is_object()) return std::nullopt;
    for (const auto& [k, val] : details->items()) {
      if (!val.is_null() && !val.is_string()) return std::nullopt;
      if (e.Details.size() == kEventLogMaxDetails) continue;  // checked, not kept
      e.Details[k] = val.is_null() ? "" : val.get<std::string>();
    }
  }
  return e;
}

}  // namespace

void WriteEventLogEntry(base::json::Writer& w, const EventLogEntry& e) {
  w.BeginObject();
  w.Field("type", e.Type).Field("timestamp", e.Timestamp);
  if (!e.Trigger.empty()) w.Field("trigger", e.Trigger);
  if (e.Amplitude != 0) w.Field("amplitude", e.Amplitude);
  if (!e.Severity.empty()) w.Field("severity", e.Severity);
  if (!e.Details.empty()) w.Key("details").StringMap(e.Details);
  if (e.DurationMs != 0) w.Key("duration_ms").Int(e.DurationMs);
  if (e.PeakAmplitude != 0) w.Field("peak_amplitude", e.PeakAmplitude);
  if (!e.PeakSeverity.empty()) w.Field("peak_severity", e.PeakSeverity);
  if (e.EventCount != 0) w.Key("event_count").Int(e.EventCount);
  w.EndObject();
}

namespace {

// The directory made (0700, with parents) and opened without following a link: every
// later open is relative to it.
base::Result<base::UniqueFd> openLogDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0700); !st)
    return base::Wrapped("creating log directory", st.error());
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return base::Wrapped("opening event log", base::Error::FromErrno("open", dir, errno));
  }
  return dir_fd;
}

}  // namespace

base::Result<std::unique_ptr<EventLog>> NewEventLog(const std::string& dir,
                                                    FixOwnershipFunc fix_ownership) {
  auto dir_fd = openLogDir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  std::unique_ptr<EventLog> log(new EventLog(dir, std::move(*dir_fd)));
  {
    std::lock_guard lock(log->mu_);
    if (auto st = log->openCurrentLocked(); !st)
      return base::Wrapped("opening event log", st.error());
  }
  log->fix_ownership_ = std::move(fix_ownership);
  log->handOver(dir);
  return log;
}

std::unique_ptr<EventLog> NewClosedEventLog(FixOwnershipFunc fix_ownership) {
  std::unique_ptr<EventLog> log(new EventLog("", base::UniqueFd()));
  log->fix_ownership_ = std::move(fix_ownership);
  return log;
}

base::Status EventLog::Reopen(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (dir == dir_ && fd_.valid()) return {};
  }
  auto dir_fd = openLogDir(dir);
  {
    std::lock_guard lock(mu_);
    // Whatever happens, nothing more goes to, or is read from, the previous directory.
    fd_.Reset();
    if (!dir_fd) {
      dir_fd_.Reset();
      return std::unexpected(dir_fd.error());
    }
    dir_ = dir;
    path_ = dir + "/" + kFileName;
    dir_fd_ = std::move(*dir_fd);
    if (auto st = openCurrentLocked(); !st) return base::Wrapped("opening event log", st.error());
  }
  handOver(dir);
  return {};
}

std::string EventLog::Dir() {
  std::lock_guard lock(mu_);
  return dir_;
}

void EventLog::handOver(const std::string& dir) {
  if (!fix_ownership_) return;
  if (auto st = fix_ownership_(dir); !st) {
    base::log::Debug(
        "could not chown korvalen dir to console user (may run again once someone is logged in)",
        {{"error", st.error()}});
  }
}

EventLog::EventLog(std::string dir, base::UniqueFd dir_fd)
    : dir_(std::move(dir)), path_(dir_ + "/" + kFileName), dir_fd_(std::move(dir_fd)) {}

EventLog::~EventLog() = default;

base::Status EventLog::openCurrentLocked() {
  // Opened for reading too, only to look at the last byte.
  auto fd = base::OpenRegularAt(dir_fd_.get(), kFileName, O_RDWR | O_APPEND | O_CREAT, path_);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  torn_ = false;
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd->get(), &last, 1, st.st_size - 1) == 1) torn_ = last != '\n';
  }
  fd_ = std::move(*fd);
  return {};
}

void EventLog::LogEvent(const Event& e) {
  EventLogEntry entry;
  entry.Type = "event";
  entry.Timestamp = base::FormatUTCSeconds(e.Timestamp);
  entry.Severity = e.Severity;
  if (e.Type.empty() || e.Type == "motion") {
    entry.Amplitude = e.Amplitude;
  } else {
    entry.Trigger = e.Type;
    if (e.Details) entry.Details = *e.Details;
  }
  write(entry);
}

namespace {

// What the two records of an incident share.
EventLogEntry IncidentEntry(const char* type, const Incident& inc, base::TimePoint at,
                            std::pair<std::string, std::string> detail) {
  EventLogEntry entry;
  entry.Type = type;
  entry.Timestamp = base::FormatUTCSeconds(at);
  entry.Trigger = "multi";
  entry.Severity = inc.Severity;
  entry.Details = {{"incident_id", inc.ID}, {"triggers", joinTriggers(inc.Triggers)}};
  entry.Details.insert(std::move(detail));
  entry.EventCount = static_cast<int64_t>(inc.Events.size());
  return entry;
}

}  // namespace

void EventLog::LogIncidentStart(const Incident& inc) {
  write(
      IncidentEntry("incident_start", inc, inc.Start, {"window_ms", std::to_string(inc.WindowMs)}));
}

void EventLog::LogIncidentEnd(const Incident& inc) {
  EventLogEntry entry = IncidentEntry("incident_end", inc, inc.End, {"reason", inc.CloseReason});
  entry.DurationMs = inc.DurationMs();
  write(entry);
}

void EventLog::LogMotionBurst(const MotionBurst& b) {
  EventLogEntry entry;
  entry.Type = "motion_burst";
  entry.Timestamp = base::FormatUTCSeconds(b.End);
  entry.DurationMs = b.DurationMs;
  entry.PeakAmplitude = b.PeakAmplitude;
  entry.PeakSeverity = b.PeakSeverity;
  entry.EventCount = b.EventCount;
  write(entry);
}

void EventLog::write(const EventLogEntry& e) {
  std::lock_guard lock(mu_);
  rotateIfNeeded();
  if (!fd_.valid()) return;

  base::json::Writer w;
  WriteEventLogEntry(w, e);
  std::string line;
  if (torn_) line += '\n';
  line += w.str();
  line += '\n';

  // One write(2) per line: on an O_APPEND descriptor the kernel places it whole at the
  // end, and nothing waits in a user-space buffer.
  ssize_t n;
  do {
    n = ::write(fd_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    base::log::Error("event log write failed",
                     {{"error", base::Error::FromErrno("write", path_, errno)}});
    return;
  }
  torn_ = false;
  if (static_cast<size_t>(n) < line.size()) {
    // A file takes less than the whole line only when the disk is full; the rest is not
    // retried. The fragment is cut off again (an O_APPEND write leaves the offset at its
    // end); where that fails, the next line starts on a fresh one so the fragment
    // cannot swallow it.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    torn_ = n > 0 && (end < n || ::ftruncate(fd_.get(), end - n) != 0);
    base::log::Error("event log write failed",
                     {{"error", base::Error(fmt::format("write {}: short write", path_))}});
  }
}

void EventLog::rotateIfNeeded() {
  if (!fd_.valid()) return;
  struct stat st;
  if (::fstat(fd_.get(), &st) < 0 || st.st_size < kEventLogRotateBytes) return;

  fd_.Reset();
  // Neither call follows a link: a link planted as either name is itself removed or
  // renamed.
  ::unlinkat(dir_fd_.get(), kOldFileName, 0);
  if (::renameat(dir_fd_.get(), kFileName, dir_fd_.get(), kOldFileName) < 0) {
    base::log::Error("event log rotation: rename failed",
                     {{"error", base::Error::FromErrno("rename", path_, errno)}});
  }
  if (auto opened = openCurrentLocked(); !opened) {
    base::log::Error("event log rotation: reopen failed, disabling log",
                     {{"error", opened.error()}});
    fd_.Reset();
    return;
  }
  // The new file is root's until handed over; the user reads and keeps their own log.
  handOver(dir_);
}

base::Result<std::vector<EventLogEntry>> EventLog::ReadLast(int n) {
  base::Result<EventLogRead> read = ReadLast(n, ReadLastLimits{});
  if (!read) return std::unexpected(read.error());
  return std::move(read->Entries);
}

base::Result<EventLogRead> EventLog::ReadLast(int n, const ReadLastLimits& limits) {
  if (n < 1) return base::Fail(fmt::format("reading event log: count {} is below 1", n));
  // Each read may hold its byte budget and a decoded line; a few at once bound what
  // clients asking together can make the daemon hold.
  readers_.acquire();
  struct release {
    std::counting_semaphore<kEventLogMaxReaders>& s;
    ~release() { s.release(); }
  } released{readers_};
  // Only the open and the size are taken under the lock, so a rotation cannot swap the
  // file between them; the reading itself runs without it and never delays an append.
  // Appends are whole lines on an O_APPEND descriptor, so the bytes up to the size taken
  // here never change, and a rotation renames the file this descriptor keeps open.
  base::Result<base::UniqueFd> fd = std::unexpected(base::Error(""));
  struct stat st;
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!dir_fd_.valid()) return EventLogRead{};  // closed: nothing of anyone's to show
    path = path_;
    fd = base::OpenRegularAt(dir_fd_.get(), kFileName, O_RDONLY, path_);
    if (!fd) {
      if (fd.error().errnum() == ENOENT) return EventLogRead{};
      return std::unexpected(fd.error());
    }
    // The size is fixed before reading: a line appended meanwhile by anyone is never
    // returned half.
    if (::fstat(fd->get(), &st) < 0) return base::Errno("stat", path_);
  }

  EventLogRead out;
  std::vector<EventLogEntry>& newest_first = out.Entries;
  size_t used = 2;  // the brackets of the list
  base::ReverseLineScanner scanner(fd->get(), st.st_size, kEventLogMaxLine, path);
  for (int decoded = 0; decoded < n;) {
    auto line = scanner.Next();
    if (!line) break;
    std::optional<EventLogEntry> entry = decodeEntry(*line);
    if (!entry) continue;
    ++decoded;
    if (limits.Keep && !limits.Keep(*entry)) continue;
    base::json::Writer w;
    WriteEventLogEntry(w, *entry);
    const size_t need = w.str().size() + (newest_first.empty() ? 0 : 1);  // and a comma
    if (used + need > limits.MaxBytes) {
      out.Cut = true;
      break;
    }
    used += need;
    newest_first.push_back(std::move(*entry));
  }
  if (scanner.error()) return base::Wrapped("scanning event log", *scanner.error());
  std::reverse(newest_first.begin(), newest_first.end());
  return out;
}

base::Status EventLog::Close() {
  std::lock_guard lock(mu_);
  // The directory goes too: a read after a close must not show the previous user's log.
  dir_fd_.Reset();
  if (!fd_.valid()) return base::Fail("invalid argument");
  int fd = fd_.Release();
  if (::close(fd) < 0) return base::Errno("close", path_);
  return {};
}

}  // namespace eventlog
