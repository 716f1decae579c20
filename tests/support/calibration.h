// One calibration run on a thread of its own against a fake clock, with a fake reader
// writing the batches a test hands it: for the tests of calibration and of the calibrate
// command.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "fakes/fake_accel_reader.h"
#include "sensor/calibrate.h"
#include "support/fake_host.h"

namespace testutil {

inline std::string calibrationRingName() {
  static std::atomic<int> n{0};
  // Short: a Mac takes shm names of at most 31 bytes, the slash included.
  return "kv_calibrate_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

class Calibration {
 public:
  Calibration() {
    deps_.RingName = name_;
    deps_.Clock = &clock_;
    host_.SetRoot(true);
    host_.ReaderAnswer = fakes::FakeAccelReader::Factory(ctl_);
    deps_.Host = &host_;
    deps_.Cleanup = [] {};
    deps_.Progress = [this](base::Duration, int64_t samples) { collected_ = samples; };
  }
  ~Calibration() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    (void)::shm_unlink(("/" + name_).c_str());
  }

  // Runs fn(stop, deps) on a thread and lets the reader settle.
  void Start(std::function<base::Status(std::stop_token, const sensor::CalibrateDeps&)> fn,
             bool settle = true) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      result_ = fn(stop_.get_token(), deps_);
      done_ = true;
    });
    if (!settle) return;
    ASSERT_TRUE(fakes::Eventually([&] { return clock_.PendingTimers() >= 1; }));
    clock_.Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(fakes::Eventually([&] { return clock_.PendingTimers() >= 2 || done_; }));
  }

  // Writes a batch and waits until a read has collected `want` magnitudes in all.
  void Feed(const fakes::Batch& b, int64_t want) {
    ASSERT_TRUE(fakes::WriteThrough(*ctl_, b));
    clock_.Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(fakes::Eventually([&] { return collected_ == want; }));
  }

  base::Status Wait() {
    EXPECT_TRUE(fakes::Eventually([&] { return done_.load(); }));
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  std::string name_ = calibrationRingName();
  base::FakeClock clock_;
  std::shared_ptr<fakes::ReaderCtl> ctl_ = std::make_shared<fakes::ReaderCtl>();
  FakeHost host_;  // root, with a fake reader
  sensor::CalibrateDeps deps_;
  std::stop_source stop_;
  std::atomic<int64_t> collected_{0};
  std::atomic<bool> done_{false};

 private:
  std::thread thread_;
  base::Status result_;
};

}  // namespace testutil
