#include "cli/presenters.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/action.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/task_group.h"
#include "cli/terminal_output.h"
#include "config/config.h"
#include "core/monitor.h"
#include "fakes/detector_fakes.h"
#include "support/regex.h"
#include "support/test_util.h"

namespace cli {
namespace {

// The daemon's delivery shown by the terminal presenter, over a monitor that is never
// started: the test's tasks put readings and events on its queues as the detector would.
class HumanLoop {
 public:
  HumanLoop(int out_fd, int err_fd) : presenter_(true, out_fd, err_fd) {
    monitor_ = core::NewMonitor(
        {.Sensitivity = 0.05, .CooldownMs = 1000}, {}, std::make_unique<fakes::FakeMotionSource>(),
        std::make_unique<fakes::FakeLockMonitor>(), core::IncidentConfig{}, {});
    route_.emplace(guard::EventRouteParts{.Stop = stop_.get_token(),
                                          .Monitor = monitor_.get(),
                                          .Actions = &actions_,
                                          .Tasks = &tasks_});
    loop_ = std::jthread([this] {
      result_ = route_->Run(presenter_);
      // As watch does once the loop ends, with the presenter still in place.
      base::log::Info("shutting down, draining in-flight actions");
    });
  }

  // Waits while the loop catches up rather than dropping, so every item is shown.
  void Reading(const core::RawReading& r) { Put(monitor_->Readings(), r); }
  void Motion(double amplitude) {
    Put(monitor_->Events(), core::Event{.Timestamp = std::chrono::system_clock::now(),
                                        .Amplitude = amplitude,
                                        .Severity = "high"});
  }

  // Returns once the loop has taken every queued reading, and so is running.
  void WaitShown() {
    ASSERT_TRUE(fakes::WaitFor([&] { return monitor_->Readings().size() == 0; }));
  }

  // Stops the loop once everything queued has been shown, and waits for it to end.
  void Finish() {
    ASSERT_TRUE(fakes::WaitFor(
        [&] { return monitor_->Readings().size() == 0 && monitor_->Events().size() == 0; }));
    stop_.request_stop();
    loop_.join();
    tasks_.Wait();
    EXPECT_TRUE(result_.has_value());
  }

 private:
  template <class T>
  static void Put(base::Queue<T>& q, const T& v) {
    while (!q.TrySend(v)) std::this_thread::yield();
  }

  std::stop_source stop_;
  std::unique_ptr<core::Monitor> monitor_;
  actions::actionHolder actions_;
  base::TaskGroup tasks_;
  TerminalPresenter presenter_;
  std::optional<guard::EventRoute> route_;
  base::Status result_;
  std::jthread loop_;
};

// Collects what comes out of fd on its own task (so a writer never blocks on a full
// buffer) until end of file or until `until` has been read; Take returns what came
// before `until`.
class Collector {
 public:
  explicit Collector(int fd, std::string until = {}) : until_(std::move(until)) {
    task_ = std::jthread([this, fd](std::stop_token st) {
      char buf[4096];
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!st.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data_.append(buf, static_cast<size_t>(n));
        if (!until_.empty() && data_.find(until_) != std::string::npos) return;
      }
    });
  }

  std::string Take() {
    task_.join();
    if (until_.empty()) return data_;
    size_t end = data_.find(until_);
    EXPECT_NE(end, std::string::npos) << "the end marker never arrived";
    return data_.substr(0, end);
  }

 private:
  std::string until_;
  std::string data_;
  std::jthread task_;
};

// The rows a terminal shows after `bytes`, the way the tests see a screen: "\r" returns
// to the first column; "\n" moves down a row and keeps the column (the terminal's own
// line discipline sends "\r\n" for it); "\x1b[K" erases from the cursor to the end of
// the row; other escape sequences (colours) take no cell; every other code point fills
// one cell, overwriting what was there. Rows have no width limit.
std::vector<std::string> Screen(std::string_view bytes) {
  std::vector<std::vector<std::string>> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && (bytes[j] < 0x40 || bytes[j] > 0x7e)) ++j;
      if (j < bytes.size() && bytes[j] == 'K' && rows[row].size() > col) rows[row].resize(col);
      i = j + 1;
    } else {
      size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      if (rows[row].size() <= col) rows[row].resize(col + 1, " ");
      rows[row][col++] = std::string(bytes.substr(i, n));
      i += n;
    }
  }
  std::vector<std::string> out;
  for (const auto& cells : rows) {
    std::string line;
    for (const auto& cell : cells) line += cell;
    out.push_back(line);
  }
  return out;
}

core::RawReading ReadingNo(int thread, int i) {
  return {0.001 * thread, -0.002 * i, 1.0, 0.01 * (i % 100)};
}

TEST(HumanLoop, OnATerminalRecordsAndTheLiveLineNeverShareAScreenLine) {
  int master = -1, slave = -1;
  // The POSIX calls rather than openpty, whose header differs between hosts.
  master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << errno;
  ASSERT_EQ(::grantpt(master), 0) << errno;
  ASSERT_EQ(::unlockpt(master), 0) << errno;
  slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0) << errno;
  base::UniqueFd master_fd(master), slave_fd(slave);
  const std::string kEnd = "--end of output--";
  Collector screen_bytes(master, kEnd);

  constexpr int kReadingTasks = 2, kReadings = 150, kLogTasks = 3, kRecords = 40, kEvents = 20;
  {
    HumanLoop loop(slave, slave);
    // Records logged before the loop owns the terminal would go to this process's stderr.
    loop.Reading(ReadingNo(9, 0));
    loop.WaitShown();
    std::vector<std::jthread> feeders;
    for (int t = 0; t < kReadingTasks; ++t) {
      feeders.emplace_back([&loop, t] {
        for (int i = 0; i < kReadings; ++i) loop.Reading(ReadingNo(t, i));
      });
    }
    for (int t = 0; t < kLogTasks; ++t) {
      feeders.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i) {
          base::log::Info("worker record", {{"thread", t}, {"seq", i}});
          std::this_thread::yield();
        }
      });
    }
    feeders.emplace_back([&loop] {
      for (int i = 0; i < kEvents; ++i) loop.Motion(0.25);
    });
    feeders.clear();  // joins
    loop.Finish();
  }
  ASSERT_TRUE(base::WriteAll(slave, kEnd).has_value());
  std::vector<std::string> rows = Screen(screen_bytes.Take());

  const std::string reading(
      R"(X: [+-]\d\.\d{3}g  Y: [+-]\d\.\d{3}g  Z: [+-]\d\.\d{3}g  \|  amp: \d\.\d{3}g  \[(█|░){30}\])");
  const std::string record(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|WARN) [^\x1b]*)");
  const std::string worker(R"(.* INFO worker record thread=(\d) seq=(\d+))");
  std::map<std::string, int> workers_seen;
  int motion_records = 0, reading_rows = 0;
  for (const std::string& row : rows) {
    if (row.empty()) continue;
    if (testutil::RegexMatch(row, reading)) {
      ++reading_rows;
      continue;
    }
    // Whatever is not a whole live line must be one whole record from its first column.
    ASSERT_TRUE(testutil::RegexMatch(row, record)) << "row mixes output: " << row;
    EXPECT_EQ(row.find("X: "), std::string::npos) << row;
    std::vector<std::string> m;
    if (testutil::RegexMatch(row, worker, &m)) ++workers_seen[m[1] + "/" + m[2]];
    if (row.find(" INFO motion detected severity=high amplitude=0.2500g time=") !=
        std::string::npos) {
      ++motion_records;
    }
  }
  EXPECT_EQ(workers_seen.size(), static_cast<size_t>(kLogTasks * kRecords));
  for (const auto& [key, n] : workers_seen) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(motion_records, kEvents);
  // The record at shutdown erased the last live line, so the shell starts on a clean row.
  EXPECT_EQ(reading_rows, 0);
  EXPECT_TRUE(rows.back().empty()) << rows.back();
}

TEST(HumanLoop, OnAPipeTheBytesAreTheLiveLinesAlone) {
  auto out = base::MakePipe();
  auto err = base::MakePipe();
  ASSERT_TRUE(out.has_value() && err.has_value());
  auto& [out_read, out_write] = *out;
  auto& [err_read, err_write] = *err;
  Collector out_bytes(out_read.get()), err_bytes(err_read.get());
  testutil::LogCapture log;

  constexpr int kReadings = 200, kLogTasks = 2, kRecords = 30;
  {
    HumanLoop loop(out_write.get(), err_write.get());
    std::vector<std::jthread> feeders;
    feeders.emplace_back([&loop] {
      for (int i = 0; i < kReadings; ++i) loop.Reading(ReadingNo(0, i));
    });
    for (int t = 0; t < kLogTasks; ++t) {
      feeders.emplace_back([] {
        for (int i = 0; i < kRecords; ++i) base::log::Info("worker record", {{"seq", i}});
      });
    }
    feeders.clear();
    loop.Finish();
  }
  out_write.Reset();
  err_write.Reset();

  std::string expected;
  for (int i = 0; i < kReadings; ++i) expected += "\r\x1b[K" + LiveLine(ReadingNo(0, i));
  EXPECT_EQ(out_bytes.Take(), expected);
  // Records still go to the logger's own sink, untouched.
  EXPECT_EQ(err_bytes.Take(), "");
  int workers = 0;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    if (line.find(" INFO worker record seq=") != std::string::npos) ++workers;
  }
  EXPECT_EQ(workers, kLogTasks * kRecords);
}

}  // namespace
}  // namespace cli
