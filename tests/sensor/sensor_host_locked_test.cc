#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"
#include "sensor/sensor_host.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace sensor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSegmentPath = "/dev/shm/vib_detect_shm";

// Writes three records, then keeps writing until stopped (so that a ring released
// before the reader was cut off would fault), or fails at once when told to.
class FakeReader : public sensor::Reader {
 public:
  struct Shared {
    std::atomic<int> started{0};
    std::atomic<int> detached{0};
    std::atomic<int> runsReturned{0};
    std::optional<base::Error> failWith;
  };
  explicit FakeReader(Shared* s) : s_(s) {}

  base::Status Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                   sensor::BatchSignal* batches) override {
    if (s_->failWith) return std::unexpected(*s_->failWith);
    writer_.Attach(ring, restarts, batches);
    for (int32_t i = 1; i <= 3; ++i) writer_.Write(i, i, i);
    ++s_->started;
    while (!stop.stop_requested()) {
      writer_.Write(0, 0, 0);
      std::this_thread::yield();
    }
    run_returned_ = true;
    ++s_->runsReturned;
    return {};
  }
  void Detach() override {
    writer_.Detach();
    EXPECT_FALSE(run_returned_) << "detach must come before the reader is stopped";
    ++s_->detached;
  }

 private:
  Shared* s_;
  std::atomic<bool> run_returned_{false};
  sensor::RingWriter writer_;
};

// 0 when the user can open the ring and read the reader's records from it (the reader
// keeps writing, so the first three may be overwritten by now).
int ReadsTheRing(uid_t uid, gid_t gid) {
  return testutil::RunAs(uid, gid, [] {
    auto view = shm::OpenRing(shm::SegmentName);
    if (!view) return 1;
    auto got = view->ReadNew(0, 1.0);
    return got && got->Total >= 3 && !got->Samples.empty() ? 0 : 2;
  });
}

class SensorHostTest : public testing::Test {
 protected:
  // Root, with fake readers and `user` (null: nobody) at the console.
  SensorHostDeps Deps(std::function<std::optional<shm::Owner>()> user) {
    system_.SetRoot(true);
    system_.ReaderAnswer = [this] {
      ++readers_made_;
      return std::make_unique<FakeReader>(&shared_);
    };
    system_.ConsoleUserAnswer =
        [user = std::move(user)]() -> std::optional<platform::ConsoleUserInfo> {
      std::optional<shm::Owner> owner = user ? user() : std::nullopt;
      if (!owner) return std::nullopt;
      return platform::ConsoleUserInfo{"someone", owner->Uid, owner->Gid};
    };
    return SensorHostDeps{.Host = &system_};
  }
  void Start(SensorHostDeps deps) {
    host_ = std::jthread([this, deps = std::move(deps)](std::stop_token st) {
      result_ = SystemSensorHost(deps).Run(st);
    });
  }
  base::Status Finish() {
    host_.request_stop();
    host_.join();
    return result_;
  }

  testutil::LogCapture log_;
  testutil::FakeHost system_;
  FakeReader::Shared shared_;
  std::atomic<int> readers_made_{0};
  std::jthread host_;
  base::Status result_;
};

// The segment belongs to the console user with mode 0400, readable by that user and not
// by another; without a console user it is root's, also 0400. Stop closes and unlinks it
// and succeeds.
TEST_F(SensorHostTest, GivesTheRingToTheConsoleUserAndRemovesItOnStop) {
  struct Case {
    std::function<std::optional<shm::Owner>()> user;
    uid_t owner;
  };
  Case cases[] = {{[] { return shm::Owner{65534, 65534}; }, 65534},
                  {[] { return std::nullopt; }, 0}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.owner);
    shared_.started = 0;
    Start(Deps(c.user));
    ASSERT_TRUE(testutil::WaitFor([&] { return shared_.started == 1; }));

    struct stat st{};
    ASSERT_EQ(::stat(kSegmentPath, &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(ReadsTheRing(c.owner, c.owner), 0);
    EXPECT_EQ(ReadsTheRing(65533, 65534), 1) << "another user, in the owner's group";

    ASSERT_TRUE(Finish().has_value()) << result_.error().text();
    EXPECT_EQ(shared_.detached, shared_.runsReturned);
    EXPECT_FALSE(std::filesystem::exists(kSegmentPath));
  }
  EXPECT_TRUE(log_.Has({" INFO sensor: shared memory created, starting HID sensor\n"}))
      << log_.Text();
}

// A new owner gets a fresh segment of its own, filled by a new reader; the old reader is
// cut off first, and the former owner can no longer open the ring. The login screen and
// an empty console keep the ring with the owner: the login screen's account never reads
// the owner's keystrokes.
TEST_F(SensorHostTest, FollowsTheGuardsOwner) {
  std::atomic<uid_t> console{65534};
  std::atomic<bool> greeter{false};
  SensorHostDeps deps = Deps(nullptr);
  system_.ConsoleUserAnswer = [&]() -> std::optional<platform::ConsoleUserInfo> {
    uid_t uid = console;
    if (uid == 0) return std::nullopt;
    return platform::ConsoleUserInfo{"someone", uid, 65534, greeter};
  };
  deps.OwnerCheckInterval = 5ms;
  Start(deps);
  ASSERT_TRUE(testutil::WaitFor([&] { return shared_.started == 1; }));
  struct stat first{};
  ASSERT_EQ(::stat(kSegmentPath, &first), 0);
  EXPECT_EQ(first.st_uid, 65534u);

  console = 65533;
  ASSERT_TRUE(testutil::WaitFor([&] { return shared_.started == 2; })) << log_.Text();
  EXPECT_EQ(shared_.detached, 1);
  EXPECT_EQ(ReadsTheRing(65533, 65534), 0);
  EXPECT_EQ(ReadsTheRing(65534, 65534), 1);

  // Nobody at the console, then a login screen that runs as user 65532: each is given
  // time for many owner checks, and the ring stays the owner's.
  for (uid_t at : {uid_t{0}, uid_t{65532}}) {
    greeter = at != 0;
    console = at;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shared_.started, 2) << at;
    struct stat st{};
    ASSERT_EQ(::stat(kSegmentPath, &st), 0);
    EXPECT_EQ(st.st_uid, 65533u) << at;
    EXPECT_EQ(ReadsTheRing(65532, 65534), 1) << at;
  }

  ASSERT_TRUE(Finish().has_value()) << result_.error().text();
  EXPECT_EQ(readers_made_, 2);
  EXPECT_EQ(shared_.detached, 2);
  EXPECT_TRUE(log_.Has({"sensor: console user changed, shared memory re-created uid=65533"}))
      << log_.Text();
  EXPECT_FALSE(std::filesystem::exists(kSegmentPath));
}

TEST_F(SensorHostTest, ReaderFailureEndsTheHostWithTheRingRemoved) {
  shared_.failWith =
      base::Error("registering HID devices: IOServiceGetMatchingServices returned 5");
  Start(Deps(nullptr));
  host_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().text(),
            "sensor: registering HID devices: IOServiceGetMatchingServices returned 5");
  EXPECT_FALSE(shm::OpenRing(shm::SegmentName).has_value());
}

TEST_F(SensorHostTest, CleansUpAStaleSegmentFirst) {
  {
    ASSERT_TRUE(shm::CreateRing(shm::SegmentName).has_value());
  }
  Start(Deps(nullptr));
  ASSERT_TRUE(testutil::WaitFor([&] { return shared_.started == 1; }));
  ASSERT_TRUE(Finish().has_value());
  EXPECT_TRUE(log_.Has({"cleaned up stale shm segment name=vib_detect_shm"})) << log_.Text();
}

// With the system's own reader and no accelerometer, the host writes nothing and waits
// for its stop signal.
TEST_F(SensorHostTest, WithoutAnAccelerometerWaitsForStop) {
  SKIP_ON_MACOS("an empty sysfs tree (macOS asks IOKit)");
  testutil::TempDir sysroot;
  testutil::ScopedEnv env("KORVALEN_SYSROOT", sysroot.path());
  system_.SetRoot(true);
  Start(SensorHostDeps{.Host = &system_});
  std::optional<shm::RingBuffer> view;
  while (!view) {
    if (auto r = shm::OpenRing(shm::SegmentName)) view = std::move(*r);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(Finish().has_value());
  EXPECT_EQ(view->ReadNew(0, 1.0).value().Total, 0u);
  EXPECT_FALSE(shm::OpenRing(shm::SegmentName).has_value());
}

}  // namespace
}  // namespace sensor
