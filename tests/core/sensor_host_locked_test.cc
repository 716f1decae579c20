/*
 * Runs core::RunSensor on its own thread with a fake reader and checks, by opening the named
 * segment as a client would, what it shares and what is left when it ends. Deps builds the
 * injected functions, Start launches the host, and the reader's promise tells the test when
 * records are there to read; Finish asks for the stop, joins, and only then hands back the result.
 * Test and reader meet in one Shared struct owned by the fixture. Since the tests use the real
 * segment name, nothing else may use that segment while they run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "accel/sensor/ring_writer.h"
#include "accel/shm/ring_buffer.h"
#include "core/sensor_host.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Writes three records, then keeps writing until stopped (so that a ring released
// before the reader was cut off would fault), or fails at once when told to.
class FakeReader : public sensor::Reader {
 public:
  struct Shared {
    std::promise<void> started;
    std::atomic<bool> detached{false};
    std::atomic<bool> runReturned{false};
    std::optional<base::Error> failWith;
  };
  explicit FakeReader(Shared* s) : s_(s) {}

  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts) override {
    // Fails before started is set, so a test that sets failWith must join the host; waiting on the
    // promise would hang.
    if (s_->failWith) return std::unexpected(*s_->failWith);
    writer_.Attach(ring, restarts);
    // Records 1, 2 and 3 are written before the promise is set, so whoever waits on it finds them
    // ahead of the zeros.
    for (int32_t i = 1; i <= 3; ++i) writer_.Write(i, i, i);
    s_->started.set_value();
    while (!stop.stop_requested()) {
      writer_.Write(0, 0, 0);
      std::this_thread::yield();
    }
    // Set only once the loop has seen the stop. Detach reads this flag to prove that it was called
    // while Run was still looping.
    s_->runReturned = true;
    return {};
  }
  void Detach() override {
    writer_.Detach();
    EXPECT_FALSE(s_->runReturned) << "detach must come before the reader is stopped";
    s_->detached = true;
  }

 private:
  Shared* s_;
  sensor::RingWriter writer_;
};

class SensorHostTest : public testing::Test {
 protected:
  SensorHostDeps Deps(std::function<std::optional<gid_t>()> group) {
    SensorHostDeps d;
    d.ConsoleGroup = std::move(group);
    d.NewReader = [this] {
      ++readersMade_;
      return std::make_unique<FakeReader>(&shared_);
    };
    d.EffectiveUID = [] { return uid_t{0}; };
    return d;
  }
  void Start(SensorHostDeps deps) {
    host_ = std::jthread(
        [this, deps = std::move(deps)](std::stop_token st) { result_ = RunSensor(st, deps); });
  }
  // result_ has no lock: the join is what orders the host thread's write before this read.
  base::Status Finish() {
    host_.request_stop();
    host_.join();
    return result_;
  }

  testutil::LogCapture log_;
  FakeReader::Shared shared_;
  int readersMade_ = 0;
  std::jthread host_;
  base::Status result_;
};

// The segment goes to the console user's group with 0640; without a console user it
// stays root's alone. Stop closes and unlinks it and succeeds.
TEST_F(SensorHostTest, SharesTheRingWithTheConsoleGroupAndRemovesItOnStop) {
  struct Case {
    std::function<std::optional<gid_t>()> group;
    mode_t mode;
    gid_t gid;
  };
  Case cases[] = {{[] { return gid_t{65534}; }, 0640, 65534},
                  {[] { return std::nullopt; }, 0600, ::getegid()},
                  {nullptr, 0600, ::getegid()}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A promise can be set, and its future taken, only once, so each round needs a new one. A
    // runReturned left true by the last round would fail the check in Detach.
    shared_.started = std::promise<void>();
    shared_.detached = false;
    shared_.runReturned = false;
    Start(Deps(c.group));
    shared_.started.get_future().wait();

    auto view = shm::OpenRing(shm::SegmentName);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    struct stat st {};
    ASSERT_EQ(::fstat(view->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_gid, c.gid);
    // Only a lower bound holds for the count, since the reader keeps adding zeros while this runs.
    shm::NewSamples got = view->ReadNew(0, 1.0);
    ASSERT_GE(got.Samples.size(), 3u);
    EXPECT_EQ(got.Samples[0].X, 1);
    EXPECT_EQ(got.Samples[2].X, 3);

    ASSERT_TRUE(Finish().has_value()) << result_.error().text();
    EXPECT_TRUE(shared_.detached);
    EXPECT_TRUE(shared_.runReturned);
    EXPECT_FALSE(shm::OpenRing(shm::SegmentName).has_value());
  }
  EXPECT_TRUE(log_.Has({" INFO sensor: shared memory created, starting HID sensor\n"}))
      << log_.Text();
}

TEST_F(SensorHostTest, ReaderFailureEndsTheHostWithTheRingRemoved) {
  shared_.failWith =
      base::Error("registering HID devices: IOServiceGetMatchingServices returned 5");
  Start(Deps(nullptr));
  // Joins without asking for a stop: the host has to end by itself when its reader fails.
  host_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().text(),
            "sensor: registering HID devices: IOServiceGetMatchingServices returned 5");
  EXPECT_FALSE(shm::OpenRing(shm::SegmentName).has_value());
}

// The ring made in the block is closed at once but keeps its name, so the host meets a leftover
// segment.
TEST_F(SensorHostTest, CleansUpAStaleSegmentFirst) {
  { ASSERT_TRUE(shm::CreateRing(shm::SegmentName).has_value()); }
  Start(Deps(nullptr));
  shared_.started.get_future().wait();
  ASSERT_TRUE(Finish().has_value());
  EXPECT_TRUE(log_.Has({"cleaned up stale shm segment name=vib_detect_shm"})) << log_.Text();
}

TEST_F(SensorHostTest, RefusesToRunWithoutRoot) {
  SensorHostDeps deps = Deps(nullptr);
  deps.EffectiveUID = [] { return uid_t{501}; };
  // Runs on the test's own thread with a token that can never be stopped, so the refusal must come
  // before any waiting.
  base::Status st = RunSensor(std::stop_token{}, deps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "sensor requires root, this command is started automatically by the app");
  EXPECT_EQ(readersMade_, 0);
  EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
}

// With the system's own reader and no accelerometer, the host writes nothing and waits
// for its stop signal.
TEST_F(SensorHostTest, WithoutAnAccelerometerWaitsForStop) {
  SKIP_ON_MACOS("an empty sysfs tree (macOS asks IOKit)");
  testutil::TempDir sysroot;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", sysroot.path());
  SensorHostDeps deps;
  deps.EffectiveUID = [] { return uid_t{0}; };
  Start(deps);
  std::optional<shm::RingBuffer> view;
  // No fake reader signals here, so the test polls for the name. The view stays mapped and can
  // still be read after the host has unlinked the segment.
  while (!view) {
    if (auto r = shm::OpenRing(shm::SegmentName)) view = std::move(*r);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(Finish().has_value());
  EXPECT_EQ(view->ReadNew(0, 1.0).Total, 0u);
  EXPECT_FALSE(shm::OpenRing(shm::SegmentName).has_value());
}

}  // namespace
}  // namespace core
