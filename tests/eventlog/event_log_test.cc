/*
 * Exercises the JSON-lines event log: the exact text of each kind of record, rotation by size, and
 * ReadLast, which finds the newest entries from the end of the file. A test usually opens a log in
 * a temporary directory, writes through it or plants the file's bytes directly, then compares the
 * raw file or the entries read back. Severity serves as the label that tells entries apart, and
 * EntryLine gives the line the log writes for an entry with nothing else set. Further tests put
 * the log under strain with concurrent writers, half-written lines, planted links, a change of
 * directory and a full disk. The current file is events.jsonl, and rotation moves it to
 * events.jsonl.1.
 */
#include "eventlog/event_log.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/console_user.h"
#include "support/test_util.h"

namespace eventlog {

using core::Incident;
using core::TimePoint;
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2026-05-01T09:30:00Z plus `extra`.
TimePoint At(std::chrono::nanoseconds extra = {}) {
  using namespace std::chrono;
  // The cast is explicit because the clock's tick may be coarser than a nanosecond, and chrono
  // does not convert to a coarser integer tick by itself. At(61500ms) is 09:31:01.5.
  return sys_days{year{2026} / May / 1} + 9h + 30min + duration_cast<TimePoint::duration>(extra);
}

// Splits at line feeds. A final line feed adds no empty element, blank lines in between are kept,
// and an unfinished last line counts: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Returns null after recording the failure, because the ASSERT macros need a function returning
// void. Callers therefore check the pointer themselves before using it.
std::unique_ptr<EventLog> MustOpen(const std::string& dir) {
  auto log = NewEventLog(dir);
  if (!log) ADD_FAILURE() << log.error().text();
  return log ? std::move(*log) : nullptr;
}

// A file of exactly `size` bytes (sparse) ending in a line feed.
void MakeFileOfSize(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  // Overwrites the last byte of the extended file, so the length stays at size, which must be at
  // least 1. Ending in a line feed keeps the file from looking like one with a torn last line.
  ASSERT_EQ(::pwrite(fd, "\n", 1, size - 1), 1);
  ::close(fd);
}

// Gives -1 for a missing file, which no real size equals. A link is measured itself and not
// followed.
off_t FileSize(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Has to match the log's output byte for byte for an event at At() with no type, amplitude or
// details. The severity goes in unescaped, so it must hold no character that JSON would escape.
std::string EntryLine(std::string severity) {
  return R"({"type":"event","timestamp":"2026-05-01T09:30:00Z","severity":")" + severity + "\"}";
}

TEST(EventLogTest, WritesEachKindOfLineWithItsOwnKeys) {
  Incident inc;
  inc.ID = "inc-1777627800000000000";
  inc.Start = At();
  inc.Triggers = {"motion", "usb"};
  // Three default events are enough, since the log line reports only how many there are, as
  // event_count.
  inc.Events.resize(3);
  inc.WindowMs = 5000;
  inc.Severity = "critical";
  Incident closed = inc;
  // Ends 61.5 seconds after the start: the timestamp drops the half second and shows 09:31:01,
  // while duration_ms keeps 61500.
  closed.End = At(61500ms);
  closed.CloseReason = "timeout";

  struct Case {
    std::string name;
    std::function<void(EventLog&)> log;
    std::string line;
  };
  // The cases are written to one log in this order and compared by index, so each must add exactly
  // one line. One that added none or two would upset the count checked below.
  const std::vector<Case> cases = {
      {"motion event: amplitude and severity only, fraction of a second dropped",
       [](EventLog& l) {
         // Details are passed here and must not appear in a motion line. Rounding 999 ms would
         // give 09:30:01, so the expected 09:30:00 shows that the fraction is cut off.
         l.LogEvent({.Timestamp = At(999ms),
                     .Type = "motion",
                     .Amplitude = 0.12,
                     .Severity = "moderate",
                     .Details = std::map<std::string, std::string>{{"x", "y"}}});
       },
       R"({"type":"event","timestamp":"2026-05-01T09:30:00Z","amplitude":0.12,"severity":"moderate"})"},
      {"event with an empty type counts as motion",
       [](EventLog& l) { l.LogEvent({.Timestamp = At(), .Amplitude = 1.5, .Severity = "high"}); },
       R"({"type":"event","timestamp":"2026-05-01T09:30:00Z","amplitude":1.5,"severity":"high"})"},
      {"trigger with details: sorted keys, escaped text, no amplitude",
       [](EventLog& l) {
         // The amplitude of 0.7 is set but must be left out. The map puts name before product_id
         // although they are given the other way round.
         l.LogEvent({.Timestamp = At(),
                     .Type = "usb_connect",
                     .Amplitude = 0.7,
                     .Severity = "high",
                     .Details = std::map<std::string, std::string>{{"product_id", "0x1234"},
                                                                   {"name", "Key <A> & \"B\""}}});
       },
       R"({"type":"event","timestamp":"2026-05-01T09:30:00Z","trigger":"usb_connect","severity":"high","details":{"name":"Key \u003cA\u003e \u0026 \"B\"","product_id":"0x1234"}})"},
      {"trigger with an empty details map",
       [](EventLog& l) {
         // A map that is present but empty must leave the details key out altogether, not write an
         // empty object.
         l.LogEvent({.Timestamp = At(),
                     .Type = "power_disconnect",
                     .Severity = "critical",
                     .Details = std::map<std::string, std::string>{}});
       },
       R"({"type":"event","timestamp":"2026-05-01T09:30:00Z","trigger":"power_disconnect","severity":"critical"})"},
      {"incident start", [&](EventLog& l) { l.LogIncidentStart(inc); },
       R"({"type":"incident_start","timestamp":"2026-05-01T09:30:00Z","trigger":"multi","severity":"critical","details":{"incident_id":"inc-1777627800000000000","triggers":"motion,usb","window_ms":"5000"},"event_count":3})"},
      {"incident end: timestamp from End, reason and duration",
       [&](EventLog& l) { l.LogIncidentEnd(closed); },
       R"({"type":"incident_end","timestamp":"2026-05-01T09:31:01Z","trigger":"multi","severity":"critical","details":{"incident_id":"inc-1777627800000000000","reason":"timeout","triggers":"motion,usb"},"duration_ms":61500,"event_count":3})"},
      {"motion burst: timestamp from End, no severity",
       [](EventLog& l) {
         l.LogMotionBurst({.Start = At(),
                           .End = At(4s),
                           .PeakAmplitude = 0.305,
                           .PeakSeverity = "moderate",
                           .EventCount = 7,
                           .DurationMs = 4000});
       },
       R"({"type":"motion_burst","timestamp":"2026-05-01T09:30:04Z","duration_ms":4000,"peak_amplitude":0.305,"peak_severity":"moderate","event_count":7})"},
  };

  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  for (const auto& c : cases) c.log(*log);

  auto lines = Lines(testutil::ReadFile(tmp.Join("events.jsonl")));
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << cases[i].name;

  // Reading back gives the same records, in file order.
  auto entries = log->ReadLast(500);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Encoding each decoded entry again and comparing it with the same expected text shows that
    // reading loses no field, without a check per field.
    base::json::Writer w;
    WriteEventLogEntry(w, (*entries)[i]);
    EXPECT_EQ(w.str(), cases[i].line) << cases[i].name;
  }
}

TEST(EventLogTest, TimestampsAreUtcWhateverTheLocalZone) {
  // India is five and a half hours ahead of UTC, so local time leaking into the line would read
  // 15:00:00. The tzset call makes the C library take up the changed variable.
  testutil::ScopedEnv tz("TZ", "Asia/Kolkata");
  ::tzset();
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  log->LogEvent({.Timestamp = At(), .Type = "lid_open", .Severity = "high"});
  EXPECT_EQ(
      testutil::ReadFile(tmp.Join("events.jsonl")),
      R"({"type":"event","timestamp":"2026-05-01T09:30:00Z","trigger":"lid_open","severity":"high"})"
      "\n");
}

TEST(EventLogTest, CreatesPrivateDirectoryAndFileAndHandsThemOver) {
  testutil::TempDir tmp;
  // The parent directory does not exist yet either, so opening the log has to create both levels.
  std::string dir = tmp.Join("home/.korvalen");
  std::vector<std::string> handed;
  // The failed handover is logged at debug level, so the capture has to be verbose to see it.
  testutil::LogCapture cap(/*verbose=*/true);
  auto log = NewEventLog(dir, [&](const std::string& d) -> base::Status {
    handed.push_back(d);
    // Failing to hand the directory over must not fail the opening: the log is still returned and
    // the error only logged.
    return base::Fail("no console user available");
  });
  ASSERT_TRUE(log) << log.error().text();

  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask leaves the nine permission bits and drops the file type. The owner's execute bit is
  // needed to enter a directory, hence 0700 here and 0600 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(handed, ElementsAre(dir));
  EXPECT_TRUE(cap.Has(
      {"level=DEBUG",
       "could not chown korvalen dir to console user (may run again once someone is logged in)",
       "error=\"no console user available\""}))
      << cap.Text();
}

TEST(EventLogTest, FailsWhenTheDirectoryCannotBeCreated) {
  testutil::TempDir tmp;
  // A plain file stands where a parent directory is needed, so mkdir fails even for root, whom
  // permission bits would not stop.
  testutil::WriteFile(tmp.Join("file"), "x");
  auto log = NewEventLog(tmp.Join("file/sub"));
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().text(), StartsWith("creating log directory: mkdir "));
}

// A new console user: the log moves to their directory and hands it over; a directory
// that cannot be used (here a link another user planted) closes the log instead, so no
// line lands in the previous user's directory either.
TEST(EventLogTest, ReopenMovesToTheNewDirectoryOrStopsWriting) {
  testutil::TempDir tmp;
  const std::string first = tmp.Join("first/.korvalen");
  const std::string second = tmp.Join("second/.korvalen");
  std::vector<std::string> handed;
  auto made = NewEventLog(first, [&](const std::string& d) -> base::Status {
    handed.push_back(d);
    return {};
  });
  ASSERT_TRUE(made) << made.error().text();
  // Reopen changes this same object, so the reference stays good for the whole test while made
  // owns it.
  EventLog& log = **made;
  auto logOne = [&] { log.LogEvent({.Timestamp = At(), .Amplitude = 1.5, .Severity = "high"}); };
  logOne();

  ASSERT_TRUE(log.Reopen(second));
  EXPECT_EQ(log.Dir(), second);
  logOne();
  EXPECT_EQ(Lines(testutil::ReadFile(first + "/events.jsonl")).size(), 1u);
  EXPECT_EQ(Lines(testutil::ReadFile(second + "/events.jsonl")).size(), 1u);
  // The callback given at creation is kept and runs again for the second directory.
  EXPECT_THAT(handed, ElementsAre(first, second));
  auto read = log.ReadLast(10);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);

  testutil::MakeDirs(tmp.Join("third"));
  // The link leads to the first user's directory. Were it followed, the next line would land in
  // the first log and raise its count to 2.
  ASSERT_EQ(::symlink(first.c_str(), tmp.Join("third/.korvalen").c_str()), 0);
  EXPECT_FALSE(log.Reopen(tmp.Join("third/.korvalen")));
  logOne();
  // Both counts stay at 1: after the failed Reopen the log neither follows the link nor falls back
  // to the second directory.
  EXPECT_EQ(Lines(testutil::ReadFile(first + "/events.jsonl")).size(), 1u);
  EXPECT_EQ(Lines(testutil::ReadFile(second + "/events.jsonl")).size(), 1u);
  // Nor is the previous user's log read back to whoever asks next.
  read = log.ReadLast(10);
  // A closed log answers with an empty list and not with an error.
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(EventLogTest, RotatesAtTheSizeLimitIntoOneOlderGeneration) {
  testutil::TempDir tmp;
  const std::string cur = tmp.Join("events.jsonl");
  const std::string old = tmp.Join("events.jsonl.1");
  testutil::WriteFile(old, "an earlier generation\n", 0600);
  // Rotation is decided by the size before a line is added, not by the size the line would bring.
  // At one byte under the limit the first event still goes into this file.
  MakeFileOfSize(cur, kEventLogRotateBytes - 1);
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);

  // One byte short: the line goes into the same file, which now passes the limit.
  log->LogEvent({.Timestamp = At(), .Severity = "low"});
  const std::string line = EntryLine("low") + "\n";
  EXPECT_EQ(FileSize(cur), kEventLogRotateBytes - 1 + static_cast<off_t>(line.size()));
  EXPECT_EQ(testutil::ReadFile(old), "an earlier generation\n");

  // At the limit or over: the file moves to ".1", replacing the earlier one.
  log->LogEvent({.Timestamp = At(), .Severity = "high"});
  // The older file now has the size the current one had reached, so it was moved whole, and the
  // text of the earlier generation is gone.
  EXPECT_EQ(FileSize(old), kEventLogRotateBytes - 1 + static_cast<off_t>(line.size()));
  EXPECT_EQ(testutil::ReadFile(cur), EntryLine("high") + "\n");
  struct stat st;
  ASSERT_EQ(::stat(cur.c_str(), &st), 0);
  // The file made by the rotation must be as private as the one made at opening.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the current file is read back.
  auto entries = log->ReadLast(10);
  ASSERT_TRUE(entries) << entries.error().text();
  // The "low" entry now sits in the older file, so one entry is left although ten were asked for.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Severity, "high");
}

// A root daemon hands the user their log at start; the file a rotation makes is handed
// over the same way, else the user could no longer read their own events.
TEST(EventLogTest, RotationHandsTheNewFileToTheConsoleUser) {
  SKIP_ON_MACOS("a fake systemd seat");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testutil::TempDir sysroot, home;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", sysroot.path());
  // Names an active user on a fake seat, so that the test needs no real login for the rotation to
  // find a console user.
  testutil::WriteFile(sysroot.Join("run/systemd/seats/seat0"), "ACTIVE_UID=65534\n");
  const std::string dir = home.Join(".korvalen");
  testutil::MakeDirs(dir);
  // Already at the limit, so the very first event rotates. The new file then appears after the
  // directory was handed over at opening, and needs a handover of its own.
  MakeFileOfSize(dir + "/events.jsonl", kEventLogRotateBytes);
  auto log = NewEventLog(dir, [](const std::string& d) {
    return core::ChownToUser(
        d, {.name = "nobody", .uid = testutil::kNobody, .gid = testutil::kNobody});
  });
  ASSERT_TRUE(log) << log.error().text();
  (*log)->LogEvent({.Timestamp = At(), .Severity = "low"});
  // The empty name checks the directory itself. The other two are the file made by the rotation
  // and the one moved aside.
  for (const char* name : {"", "/events.jsonl", "/events.jsonl.1"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, testutil::kNobody) << name;
  }
  EXPECT_EQ(testutil::ReadFile(dir + "/events.jsonl"), EntryLine("low") + "\n");
}

TEST(EventLogTest, RotatesAFileAtExactlyTheLimit) {
  testutil::TempDir tmp;
  const std::string cur = tmp.Join("events.jsonl");
  // Together with the test that starts one byte lower, this settles the edge: limit - 1 is still
  // written to, limit is rotated first.
  MakeFileOfSize(cur, kEventLogRotateBytes);
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  log->LogEvent({.Timestamp = At(), .Severity = "low"});
  EXPECT_EQ(FileSize(tmp.Join("events.jsonl.1")), kEventLogRotateBytes);
  EXPECT_EQ(testutil::ReadFile(cur), EntryLine("low") + "\n");
}

TEST(EventLogTest, ReadLastKeepsTheNewestDecodableLinesInFileOrder) {
  const std::string l1 = EntryLine("s1"), l2 = EntryLine("s2"), l3 = EntryLine("s3"),
                    l4 = EntryLine("s4"), l5 = EntryLine("s5");
  struct Case {
    std::string name;
    std::string content;
    int n;
    std::vector<std::string> want;  // severities
  };
  // In the mixed case exactly three lines decode, so asking for three has to get past all the
  // others. A wrong type in one field, such as a number for type or for a detail, rejects the
  // whole line, while a carriage return before the line feed does no harm.
  const std::vector<Case> cases = {
      {"five lines, last three",
       l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n" + l5 + "\n",
       3,
       {"s3", "s4", "s5"}},
      {"fewer lines than asked", l1 + "\n" + l2 + "\n", 3, {"s1", "s2"}},
      {"one asked", l1 + "\n" + l2 + "\n", 1, {"s2"}},
      {"blank, foreign and torn lines are not counted",
       l1 + "\n\n" + l2 + "\r\nnot json\nnull\n[1,2]\n{\"type\":5}\n" +
           R"({"type":"event","details":{"a":1}})" + "\n" + l3 + "\n" +
           R"({"type":"event","timest)",
       3,
       {"s1", "s2", "s3"}},
      {"a last line without a line feed counts", l1 + "\n" + l2, 5, {"s1", "s2"}},
      {"only undecodable lines", "\n\ngarbage\n", 5, {}},
      {"empty file", "", 5, {}},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    auto log = MustOpen(tmp.path());
    ASSERT_TRUE(log);
    // Planted after the log was opened, so ReadLast has to answer from the file as it is now, not
    // from anything it noted at opening.
    testutil::WriteFile(tmp.Join("events.jsonl"), c.content, 0600);
    auto entries = log->ReadLast(c.n);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().text();
    std::vector<std::string> got;
    for (const auto& e : *entries) got.push_back(e.Severity);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(EventLogTest, ReadLastDecodesKeysLikeAStandardDecoder) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  // Keys match whatever their case, as Type and DETAILS show, and the unknown key extra is
  // skipped. The timestamp is kept as text: "t" is no time and is still accepted.
  testutil::WriteFile(
      tmp.Join("events.jsonl"),
      R"({"Type":"event","timestamp":"t","DETAILS":{"k":"v"},"extra":[1],"event_count":2})"
      "\n",
      0600);
  auto entries = log->ReadLast(1);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(
      (*entries)[0],
      (EventLogEntry{.Type = "event", .Timestamp = "t", .Details = {{"k", "v"}}, .EventCount = 2}));
}

TEST(EventLogTest, ReadLastFailsOnALineLongerThanItsBuffer) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  const std::string head = R"({"type":"event","timestamp":"t","severity":")";
  // Gives a line of exactly len bytes: the head, the filler, and two bytes for the closing quote
  // and brace. A len under head.size() + 2 would wrap around, as the arithmetic is unsigned.
  auto padded = [&](size_t len) { return head + std::string(len - head.size() - 2, 'x') + "\"}"; };

  // A line and its line feed that just fit are read.
  std::string fits = padded(kEventLogMaxLine - 1);
  // The long line is kEventLogMaxLine - 1 bytes, and its line feed brings it to kEventLogMaxLine
  // exactly, so the limit includes the line feed.
  testutil::WriteFile(tmp.Join("events.jsonl"), EntryLine("a") + "\n" + fits + "\n", 0600);
  auto entries = log->ReadLast(5);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  // What remains of the line once the head and the two closing bytes are taken away, so the long
  // value came back uncut.
  EXPECT_EQ((*entries)[1].Severity.size(), kEventLogMaxLine - 1 - head.size() - 2);

  // One byte more and the whole read fails, good lines included.
  testutil::WriteFile(
      tmp.Join("events.jsonl"),
      EntryLine("a") + "\n" + padded(kEventLogMaxLine) + "\n" + EntryLine("b") + "\n", 0600);
  entries = log->ReadLast(5);
  // The "b" line is newer than the long one and decodes, but five entries were asked for, so the
  // read goes on to the long line and returns no partial result.
  ASSERT_FALSE(entries);
  EXPECT_THAT(entries.error().text(), StartsWith("scanning event log: "));
}

// What ReadLast answers, worked out the plain way: the whole text split into lines front
// to back, then the newest lines taken back to the n-th entry. Only EntryLine lines
// decode in the files below; an over-long line among those taken fails the read.
std::optional<std::vector<std::string>> ReferenceReadLast(const std::string& text, int n) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::string head = EntryLine("");
  // EntryLine("") ends in the severity's closing quote and the brace. Without those two bytes the
  // prefix stops just after the opening quote, where the severity begins.
  const std::string prefix = head.substr(0, head.size() - 2);
  std::vector<std::string> got;
  // The count is tested before a line is looked at, so an over-long line older than the n-th entry
  // does no harm. The cast needs n not to be negative.
  for (auto it = lines.rbegin(); it != lines.rend() && got.size() < static_cast<size_t>(n); ++it) {
    // The line is measured without its line feed, so kEventLogMaxLine - 1 bytes still fit. It
    // comes before the carriage return is removed, which therefore counts toward the length.
    if (it->size() >= kEventLogMaxLine) return std::nullopt;
    std::string line = *it;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix) && line.ends_with("\"}")) {
      // Lines are visited newest first, so each severity goes in at the front to restore file
      // order.
      got.insert(got.begin(), line.substr(prefix.size(), line.size() - prefix.size() - 2));
    }
  }
  return got;
}

// The log is read backwards in blocks; whatever the file, the answer is the plain
// forward reader's.
TEST(EventLogTest, ReadLastFromTheEndAnswersAsAForwardReaderWould) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  auto check = [&](const std::string& name, const std::string& text, int n) {
    testutil::WriteFile(tmp.Join("events.jsonl"), text, 0600);
    auto want = ReferenceReadLast(text, n);
    auto entries = log->ReadLast(n);
    // No reference answer means that the read must fail, and with the scanning error, not just
    // any.
    if (!want) {
      ASSERT_FALSE(entries) << name << " n=" << n;
      EXPECT_THAT(entries.error().text(), StartsWith("scanning event log: ")) << name;
      return;
    }
    ASSERT_TRUE(entries) << name << " n=" << n << ": " << entries.error().text();
    std::vector<std::string> got;
    for (const auto& e : *entries) got.push_back(e.Severity);
    ASSERT_EQ(got, *want) << name << " n=" << n;
  };

  // A stretch of every kind of line, short enough that its period (about 250 bytes) is
  // swept across a block boundary below.
  auto stretch = [](int from, int count) {
    std::string out;
    // Each round adds two entries and three lines that do not decode. The running number makes
    // every severity different, so a lost, repeated or misplaced entry changes the result.
    for (int i = from; i < from + count; ++i) {
      out += EntryLine(fmt::format("a{}", i)) + "\n";
      out += EntryLine(fmt::format("b{}", i)) + "\r\n";
      out += "\n";
      out += i % 3 == 0 ? "not json\n"
                        : R"({"type":"event","timest)"
                          "\n";
      out += "\r\n";
    }
    return out;
  };
  const std::string big = EntryLine(std::string(100 * 1024, 'B'));  // spans two blocks
  // The big entry has rounds on both sides, so a full read has to collect it from several blocks
  // and then carry on correctly with the older lines.
  const std::string body = stretch(0, 50) + big + "\n" + stretch(50, 360);
  // The overhead of an empty entry is subtracted, which leaves a line of kEventLogMaxLine - 1
  // bytes, the longest allowed. The next one is a single byte longer and must fail.
  const std::string fits = EntryLine(std::string(kEventLogMaxLine - 1 - EntryLine("").size(), 'F'));
  const std::string too_long = EntryLine(std::string(kEventLogMaxLine - EntryLine("").size(), 'L'));

  // The end of the file moves by one byte a case, so every byte of the stretch's period
  // lands on the block boundaries counted from the end.
  for (size_t shift = 0; shift < 260; ++shift) {
    const std::string text = body + EntryLine(std::string(shift + 1, 'z')) + "\n";
    // With n = 1 the last line alone answers. The other value exceeds the 822 entries in the text
    // (410 rounds of two, the big one and the last one), so the whole file is read.
    for (int n : {1, 100000}) check(fmt::format("shift {}", shift), text, n);
  }

  struct Case {
    std::string name;
    std::string text;
  };
  // Where substr(1) drops the opening brace the line can no longer decode, and only its length
  // matters. In the last case kEventLogMaxLine - 1 bytes and the carriage return add up to
  // kEventLogMaxLine, so the read fails once it gets there.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one line feed", "\n"},
      {"blank lines only", "\n\r\n\n"},
      {"torn last line", body + R"({"type":"event","sev)"},
      {"last line without a line feed", body + EntryLine("last")},
      {"carriage return as the last byte", body + EntryLine("cr") + "\r"},
      {"longest line that fits, with its line feed",
       body + fits + "\n" + EntryLine("after") + "\n"},
      {"longest line that fits, last and without a line feed", body + fits.substr(1)},
      {"too long, last and without a line feed", body + too_long.substr(1) + "x"},
      {"too long, in the middle", stretch(0, 3) + too_long + "\n" + stretch(3, 3)},
      {"too long, first", too_long + "\n" + stretch(0, 3)},
      {"too long, followed by its carriage return", stretch(0, 3) + too_long.substr(1) + "\r\n"},
  };
  for (const auto& c : cases) {
    // Three rounds hold six entries. Where they follow a too long line, 1 and 2 are answered
    // before that line is reached, while 7 needs one entry more and runs into it.
    for (int n : {1, 2, 7, 100000}) check(c.name, c.text, n);
  }
}

// Finding the newest entries never reads the older part of the file: an over-long line
// there, which a read of the whole file would stumble on, is not reached.
TEST(EventLogTest, ReadLastStopsAtTheNthNewestEntry) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  // The filler alone is kEventLogMaxLine bytes, so the whole line is over the limit.
  const std::string too_long = EntryLine(std::string(kEventLogMaxLine, 'L'));
  testutil::WriteFile(
      tmp.Join("events.jsonl"),
      EntryLine("old") + "\n" + too_long + "\n" + EntryLine("s1") + "\n\n" + EntryLine("s2") + "\n",
      0600);
  auto entries = log->ReadLast(2);
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.Severity);
  EXPECT_THAT(got, ElementsAre("s1", "s2"));
  // A third entry lies beyond the long line, so this read fails. That shows the line really is in
  // the way and the success above came from stopping early.
  EXPECT_FALSE(log->ReadLast(3));
}

// The byte budget holds while reading: the read stops at the first entry that would
// pass it, so the older part of the file (here an over-long line that would fail the
// read) is never reached. Entries the filter refuses take no budget but count toward n.
TEST(EventLogTest, ReadLastKeepsToItsByteBudgetWhileReading) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  const std::string too_long = EntryLine(std::string(kEventLogMaxLine, 'L'));
  std::string text = EntryLine("old") + "\n" + too_long + "\n";
  for (const char* s : {"s1", "s2", "s3", "s4", "s5"}) text += EntryLine(s) + "\n";
  testutil::WriteFile(tmp.Join("events.jsonl"), text, 0600);
  // All five severities have two characters, so this one size holds for each of the entries s1 to
  // s5.
  const size_t entry = EntryLine("s1").size();
  auto severities = [](const std::vector<EventLogEntry>& entries) {
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(e.Severity);
    return got;
  };
  // Refuses one entry in the middle of the newest five, so that the reading has to go on past it.
  auto notS4 = [](const EventLogEntry& e) { return e.Severity != "s4"; };
  struct Case {
    const char* name;
    int n;
    size_t max_bytes;
    std::function<bool(const EventLogEntry&)> keep;
    std::vector<std::string> want;
    // True when the budget ended the read, false when n entries had been counted first.
    bool cut;
  };
  // The budget adds up like a JSON array: 2 for the brackets, the entries, and 1 for each comma
  // between them. With s4 refused, s5, s3 and s2 use it up exactly and s1 is cut off. With n = 3,
  // s5, s4 and s3 are counted, so only two entries come back and nothing was cut.
  const std::vector<Case> cases = {
      {"three fit exactly", 10, 2 + 3 * entry + 2, {}, {"s3", "s4", "s5"}, true},
      {"a byte short of three", 10, 2 + 3 * entry + 1, {}, {"s4", "s5"}, true},
      {"not even one fits", 10, entry + 1, {}, {}, true},
      {"the count is reached first", 2, 2 + 3 * entry + 2, {}, {"s4", "s5"}, false},
      {"refused entries take no budget", 10, 2 + 3 * entry + 2, notS4, {"s2", "s3", "s5"}, true},
      {"refused entries still count", 3, 2 + 3 * entry + 2, notS4, {"s3", "s5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty Keep refuses nothing, as the cases without a filter show.
    auto got = log->ReadLast(c.n, {.Keep = c.keep, .MaxBytes = c.max_bytes});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(severities(got->Entries), c.want);
    EXPECT_EQ(got->Cut, c.cut);
  }
  EXPECT_FALSE(log->ReadLast(10, {.MaxBytes = 1 << 20})) << "with room, the long line is reached";
}

// A line of thousands of tiny details would cost a hundred bytes or more each once
// decoded (a few hundred lines of them took gigabytes); an entry keeps the first
// kEventLogMaxDetails in key order.
TEST(EventLogTest, ReadLastCapsTheDetailsOfAnEntry) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  std::string details;
  for (int i = 0; i < 5000; ++i) {
    // Four digits with leading zeros make key order the same as number order, so the entries that
    // survive the cap can be named exactly. The comma is left out before the first pair only.
    details += fmt::format(R"({}"k{:04}":"")", details.empty() ? "" : ",", i);
  }
  // Past the cap, a value of the wrong type still rejects the line, as it would anywhere.
  testutil::WriteFile(tmp.Join("events.jsonl"),
                      R"({"type":"event","details":{)" + details + R"(,"z":1}})" + "\n" +
                          R"({"type":"event","details":{)" + details + "}}\n" +
                          R"({"type":"event","details":{"b":"2","a":"1"}})" + "\n",
                      0600);
  auto entries = log->ReadLast(3);
  ASSERT_TRUE(entries) << entries.error().text();
  // Three lines were asked for and two come back: the first has a number as the value of "z",
  // placed after 5000 good details. Index 0 is therefore the second line.
  ASSERT_EQ(entries->size(), 2u);
  const auto& many = (*entries)[0].Details;
  ASSERT_EQ(many.size(), kEventLogMaxDetails);
  EXPECT_EQ(many.begin()->first, "k0000");
  // Keys count from zero, so the last one kept is numbered one less than the cap.
  EXPECT_EQ(many.rbegin()->first, fmt::format("k{:04}", kEventLogMaxDetails - 1));
  EXPECT_EQ((*entries)[1].Details, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Bytes added after the read began are not part of its answer, so an append racing the
// read is never returned half. Another process's writes do not take the log's lock.
TEST(EventLogTest, ReadLastNeverReturnsALineAppendedHalfway) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  // Far more than the 20 asked for below, so a full answer exists before the other writer has
  // added anything.
  for (int i = 0; i < 200; ++i) log->LogEvent({.Timestamp = At(), .Severity = "steady"});
  const std::string whole = std::string(300, 'w');
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    // A descriptor of its own goes around the log object and its lock, as another process would.
    // O_APPEND puts each half at the current end of the file.
    int fd = ::open(tmp.Join("events.jsonl").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string line = EntryLine(whole) + "\n";
    while (!stop) {
      // Two halves, so a reader between them finds a torn line at the end.
      ASSERT_EQ(::write(fd, line.data(), line.size() / 2), static_cast<ssize_t>(line.size() / 2));
      ASSERT_EQ(::write(fd, line.data() + line.size() / 2, line.size() - line.size() / 2),
                static_cast<ssize_t>(line.size() - line.size() / 2));
    }
    ::close(fd);
  });
  for (int i = 0; i < 300; ++i) {
    auto entries = log->ReadLast(20);
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 20u);
    // Only the two complete severities may turn up. A line pieced together wrongly would show a
    // different run of letters.
    for (const auto& e : *entries)
      ASSERT_TRUE(e.Severity == "steady" || e.Severity == whole) << e.Severity;
  }
  // The writer's loop watches this flag alone, and the jthread joins when it is destroyed, so the
  // flag has to be set before the test returns.
  stop = true;
}

TEST(EventLogTest, ReadLastOfAMissingFileIsEmpty) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  // The log still has the file open, but reading goes by name. A name that is gone means no
  // entries and not an error.
  ASSERT_EQ(::unlink(tmp.Join("events.jsonl").c_str()), 0);
  auto entries = log->ReadLast(50);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(entries->empty());
}

TEST(EventLogTest, ALineCutShortByACrashDoesNotSwallowTheNextOne) {
  testutil::TempDir tmp;
  // The torn tail is in place before the log opens. If the next event were joined straight to it,
  // the two would form one line that does not decode, and "after" would be lost.
  testutil::WriteFile(tmp.Join("events.jsonl"), EntryLine("before") + "\n" + R"({"type":"ev)",
                      0600);
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  log->LogEvent({.Timestamp = At(), .Severity = "after"});
  auto entries = log->ReadLast(10);
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.Severity);
  EXPECT_THAT(got, ElementsAre("before", "after"));
}

TEST(EventLogTest, LinesAreOnDiskAsSoonAsWrittenAndNeverInterleave) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  constexpr int kThreads = 4, kPerThread = 100;
  {
    // The inner scope ends with the vector's destruction, which joins all the threads, so every
    // write is finished before the lines are counted.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop variable changes while the
      // threads run.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          log->LogEvent({.Timestamp = At(),
                         .Type = "usb_connect",
                         .Severity = "high",
                         .Details = std::map<std::string, std::string>{
                             {"name", std::string(200, static_cast<char>('a' + t))}}});
          // Reads at 0, 25, 50 and 75 mix with the other threads' writes, so reading and writing
          // overlap. Their results do not matter here.
          if (i % 25 == 0) (void)log->ReadLast(5);
        }
      });
    }
  }
  // Read by an independent reader, with the log still open: nothing is held back.
  auto lines = Lines(testutil::ReadFile(tmp.Join("events.jsonl")));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  auto entries = log->ReadLast(500);
  ASSERT_TRUE(entries);
  // 400 decoded entries from 400 raw lines: two lines mixed together would leave some that do not
  // decode. The 500 asked for leaves room to notice extra ones.
  EXPECT_EQ(entries->size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(EventLogTest, CloseEndsWriting) {
  testutil::TempDir tmp;
  auto log = MustOpen(tmp.path());
  ASSERT_TRUE(log);
  log->LogEvent({.Timestamp = At(), .Severity = "low"});
  ASSERT_TRUE(log->Close());
  // Writing to a closed log drops the event quietly; the file check below shows that nothing was
  // added.
  log->LogEvent({.Timestamp = At(), .Severity = "high"});
  EXPECT_EQ(testutil::ReadFile(tmp.Join("events.jsonl")), EntryLine("low") + "\n");
  // A closed log shows nothing: the file is the user's who left.
  auto read = log->ReadLast(10);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  auto again = log->Close();
  // Closing is not repeatable: the second call reports an error.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid argument");
}

// The directory belongs to the console user, who may plant links and special files.
TEST(EventLogTest, NeverOpensAPlantedLinkOrSpecialFile) {
  // A well-formed entry, compared afterwards to show that opening the log left the victim's bytes
  // alone.
  const std::string secret = EntryLine("secret") + "\n";
  struct Case {
    std::string name;
    std::function<void(const testutil::TempDir&, const std::string& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link as events.jsonl",
       [](const testutil::TempDir& tmp, const std::string& dir) {
         testutil::MakeDirs(dir);
         ASSERT_EQ(::symlink(tmp.Join("victim").c_str(), (dir + "/events.jsonl").c_str()), 0);
       }},
      {"dangling link as events.jsonl",
       [](const testutil::TempDir& tmp, const std::string& dir) {
         testutil::MakeDirs(dir);
         // An open that creates missing files would follow this link and make the target, so the
         // target's absence is checked below.
         ASSERT_EQ(::symlink(tmp.Join("nowhere").c_str(), (dir + "/events.jsonl").c_str()), 0);
       }},
      {"hard link as events.jsonl",
       [](const testutil::TempDir& tmp, const std::string& dir) {
         testutil::MakeDirs(dir);
         // Refusing symbolic links does not catch this one: a hard link looks like a regular file,
         // and only its link count tells of the second name.
         ASSERT_EQ(::link(tmp.Join("victim").c_str(), (dir + "/events.jsonl").c_str()), 0);
       }},
      {"FIFO as events.jsonl",
       [](const testutil::TempDir&, const std::string& dir) {
         testutil::MakeDirs(dir);
         // Opening a FIFO for writing normally blocks until a reader comes, so a plain open would
         // hang here and never fail.
         ASSERT_EQ(::mkfifo((dir + "/events.jsonl").c_str(), 0600), 0);
       }},
      {"the directory itself is a link",
       [](const testutil::TempDir& tmp, const std::string& dir) {
         testutil::MakeDirs(tmp.Join("elsewhere"));
         // The target is a real, usable directory, so the opening fails only if the link itself is
         // refused.
         ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), dir.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    testutil::WriteFile(tmp.Join("victim"), secret, 0600);
    const std::string dir = tmp.Join("dot");
    c.plant(tmp, dir);
    // An ASSERT inside plant leaves only that lambda, so a failed setup has to be noticed here
    // before the log is opened.
    if (HasFailure()) return;
    auto log = NewEventLog(dir);
    ASSERT_FALSE(log) << c.name;
    EXPECT_THAT(log.error().text(), StartsWith("opening event log: ")) << c.name;
    EXPECT_EQ(testutil::ReadFile(tmp.Join("victim")), secret) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("nowhere"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("elsewhere/events.jsonl"))) << c.name;
  }
}

TEST(EventLogTest, ReadLastDoesNotReadThroughALinkPlantedLater) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.Join("victim"), EntryLine("secret") + "\n", 0600);
  const std::string dir = tmp.Join("dot");
  auto log = MustOpen(dir);
  ASSERT_TRUE(log);
  log->LogEvent({.Timestamp = At(), .Severity = "mine"});

  // Moved and not deleted, so the file the log holds open can still be inspected by name at the
  // end.
  ASSERT_EQ(::rename((dir + "/events.jsonl").c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("victim").c_str(), (dir + "/events.jsonl").c_str()), 0);
  auto entries = log->ReadLast(10);
  // The result must be an error, not an empty list: an empty answer is what a missing file gives,
  // and here the name exists but is a link.
  ASSERT_FALSE(entries) << "read " << entries->size() << " entries through the link";

  // Writing goes on into the file the log opened, not through the link.
  log->LogEvent({.Timestamp = At(), .Severity = "later"});
  EXPECT_EQ(testutil::ReadFile(tmp.Join("victim")), EntryLine("secret") + "\n");
  // Both lines are in the moved file, because the log writes through the descriptor it opened and
  // does not look the name up for each event.
  EXPECT_EQ(testutil::ReadFile(dir + "/moved"),
            EntryLine("mine") + "\n" + EntryLine("later") + "\n");
}

#ifdef __linux__
// Another user can fill the disk the owner's home is on. A write that no longer fits is
// an error its caller sees, and leaves no torn file: the configuration keeps its old
// bytes and no temporary file, the log only whole lines; once there is room again both
// work. Played in a private mount namespace on a 64 KiB tmpfs.
TEST(EventLogTest, AFullDiskFailsWritesWholeAndTheyWorkAgainAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  // Six failure bits add up to 63 at most, so this exit status cannot be mistaken for a mask of
  // failed checks.
  constexpr int kNoNamespace = 77;
  testutil::TempDir home;
  // A new mount namespace applies to the process that asks for it. Doing this in a child keeps the
  // tmpfs away from the other tests, and it goes when the child exits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: first a namespace of its own, then every mount in it made private, and
    // only then the tmpfs. With shared mounts the new one would spread back to the parent's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", home.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      ::_exit(kNoNamespace);
    }
    const config::Store store([&] { return base::Result<std::string>(home.path()); });
    const std::string dir = home.Join(".korvalen");
    // Saved while there is still room, so that the later failing save has old bytes to preserve.
    // The child leaves by _exit, which runs no destructors, so its copy of home does not remove
    // the directory.
    if (!store.Save(config::DefaultConfig())) ::_exit(2);
    const std::string before = testutil::ReadFile(dir + "/config.json");
    auto log = NewEventLog(dir);
    if (!log) ::_exit(3);
    (*log)->LogEvent({.Timestamp = At(), .Severity = "low"});

    const std::string filler = home.Join("filler");
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string chunk(4096, 'x');
    // Goes on until a write gives nothing or an error. A short write does not end the loop, so the
    // last bytes of room are used as well.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);

    // Expectations recorded in the child would not reach the parent's test result, so each check
    // sets a bit and the mask travels in the exit status. A status of 9, for example, means bits 0
    // and 3.
    int failures = 0;
    config::Config changed = config::DefaultConfig();
    changed.Sensitivity = 0.5;
    auto saved = store.Save(changed);
    // The save must fail, and the error must still carry the system's reason, a full disk.
    if (saved || saved.error().errnum() != ENOSPC) failures |= 1 << 0;
    if (testutil::ReadFile(dir + "/config.json") != before) failures |= 1 << 1;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      // Any other name in the directory would be a temporary file that the failed save left
      // behind.
      if (name != "config.json" && name != "events.jsonl") failures |= 1 << 2;
    }
    // Longer than what is left of the file's last page.
    (*log)->LogEvent({.Timestamp = At(), .Severity = std::string(8192, 'y')});
    // Part of the long line may have fitted before the disk ran out. The file must nevertheless
    // hold exactly the first line, with no torn piece after it.
    if (testutil::ReadFile(dir + "/events.jsonl") != EntryLine("low") + "\n") failures |= 1 << 3;

    ::unlink(filler.c_str());
    // The filler's descriptor is already closed, so removing its name frees the space at once, and
    // the same store must work again without being rebuilt.
    if (!store.Save(changed)) failures |= 1 << 4;
    (*log)->LogEvent({.Timestamp = At(), .Severity = "medium"});
    // The long event stays lost and is not retried; the next one follows directly after the first
    // line.
    if (testutil::ReadFile(dir + "/events.jsonl") !=
        EntryLine("low") + "\n" + EntryLine("medium") + "\n") {
      failures |= 1 << 5;
    }
    ::_exit(failures);
  }
  int status = testutil::WaitChild(pid);
  // Checked before the mask, so a system that forbids the namespace or the mount skips the test
  // and does not fail it.
  if (status == kNoNamespace) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0) << "bit mask of the failed checks";
}
#endif

}  // namespace
}  // namespace eventlog
