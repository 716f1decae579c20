// Runs one trigger source on its own thread against a FakeClock and collects what it
// emits, so a test can play the trigger's polls one at a time without real waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fake_clock.h"
#include "core/trigger_source.h"
#include "core/types.h"
#include "support/test_util.h"

namespace testutil {

// The captured records without their date and time and line feed: "INFO lid closed".
inline std::vector<std::string> LogRecords(LogCapture& logs) {
  std::vector<std::string> out;
  for (std::string line : logs.Lines()) {
    for (int i = 0; i < 2; ++i) line.erase(0, line.find(' ') + 1);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A scripted tri-state platform query: answers in order, then repeats the last one.
class AnswerSequence {
 public:
  explicit AnswerSequence(std::vector<int> answers) : answers_(std::move(answers)) {}
  int operator()() {
    std::lock_guard lock(mu_);
    size_t i = std::min(calls_, answers_.size() - 1);
    ++calls_;
    return answers_[i];
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<int> answers_;
  size_t calls_ = 0;
};

class TriggerRunner {
 public:
  explicit TriggerRunner(base::FakeClock& clock) : clock_(clock) {}
  ~TriggerRunner() { Stop(); }
  TriggerRunner(const TriggerRunner&) = delete;
  TriggerRunner& operator=(const TriggerRunner&) = delete;

  void Start(core::TriggerSource& trigger) {
    thread_ = std::jthread([this, &trigger](std::stop_token st) {
      base::Status s = trigger.Start(st, [this](const core::Event& e) {
        std::lock_guard lock(mu_);
        events_.push_back(e);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      status_ = s;
      cv_.notify_all();
    });
  }

  // True once the trigger has begun its n-th wait on the clock (counting from 1), so
  // everything it does before that wait is done. False after 10 s of real time.
  bool AwaitSleep(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock_.Sleeps().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Runs one poll of a trigger that waits `period` between polls: lets the current wait
  // run out and returns when the trigger has handled the poll and waits again.
  bool Poll(base::Duration period = std::chrono::seconds(2)) {
    if (!AwaitSleep(polls_ + 1)) return false;
    clock_.Advance(period);
    ++polls_;
    return AwaitSleep(polls_ + 1);
  }

  // True once at least n events arrived; false after 10 s of real time.
  bool AwaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

  // True once Start has returned; false after 10 s of real time.
  bool AwaitReturn() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return status_.has_value(); });
  }

  // Requests stop and joins; returns what Start returned.
  std::optional<base::Status> Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return status_;
  }

  std::vector<core::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  base::FakeClock& clock_;
  size_t polls_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Event> events_;
  std::optional<base::Status> status_;
  std::jthread thread_;  // last: joined before the members it uses go away
};

}  // namespace testutil
