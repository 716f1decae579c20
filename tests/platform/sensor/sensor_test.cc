#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sensor/callback_state.h"
#include "platform/sensor/imu_report.h"
#include "platform/sensor/ring_writer.h"
#include "platform/shm/ring_buffer.h"

namespace sensor {
namespace {

std::string uniqueName() {
  static std::atomic<int> next{0};
  return fmt::format("korvalen_sensor_test_{}_{}", ::getpid(), next++);
}

std::array<uint8_t, 23> report(int32_t x, int32_t y, int32_t z) {
  std::array<uint8_t, 23> r{};
  r.fill(0xEE);  // the bytes around the axes are not used
  for (auto [off, v] : {std::pair{6, x}, std::pair{10, y}, std::pair{14, z}}) {
    auto u = static_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b)
      r[static_cast<size_t>(off + b)] = static_cast<uint8_t>(u >> (8 * b));
  }
  return r;
}

// Reports stamped 0 all look alike in time: no rate is ever measured from them.
void deliver(const std::array<uint8_t, 23>& r, long length, uint64_t stamp = 0) {
  auto* bytes = const_cast<uint8_t*>(r.data());
  accelCallback(nullptr, 0, nullptr, 0, 0, bytes, length, stamp);
}

class SensorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto r = shm::CreateRing(name_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ring_ = std::move(*r);
  }
  void TearDown() override {
    InstallCallbackState(nullptr);
    (void)ring_.Close();
    (void)ring_.Unlink();
  }
  std::vector<shm::Sample> All() { return ring_.ReadNew(0, 1.0).value().Samples; }

  std::string name_ = uniqueName();
  shm::RingBuffer ring_;
};

TEST(ParseIMUReportTest, ReadsLittleEndianAxesAtTheirOffsets) {
  struct Case {
    int32_t x, y, z;
  };
  for (Case c : {Case{65536, 0, -65536}, Case{-1, INT32_MAX, INT32_MIN}, Case{12345678, -42, 7}}) {
    auto r = report(c.x, c.y, c.z);
    IMUReading got =
        ParseIMUReport(std::span<const uint8_t, IMUReportSize>(r.data(), IMUReportSize));
    EXPECT_EQ(got.X, c.x);
    EXPECT_EQ(got.Y, c.y);
    EXPECT_EQ(got.Z, c.z);
  }
  std::array<uint8_t, IMUReportSize> oneG{};
  oneG[8] = 0x01;  // bytes 6..9 = 00 00 01 00
  EXPECT_EQ(ParseIMUReport(oneG).X, 65536);
}

TEST_F(SensorTest, CallbackKeepsEveryEighthReportOfExactly22Bytes) {
  auto writer = std::make_shared<RingWriter>();
  writer->Attach(&ring_, 0, nullptr);
  InstallCallbackState(writer);
  for (int32_t i = 1; i <= 16; ++i) {
    deliver(report(-i, -i, -i), 21);  // wrong lengths neither count nor write
    deliver(report(-i, -i, -i), 23);
    deliver(report(i, 2 * i, 3 * i), 22);
  }
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].X, 8);
  EXPECT_EQ(got[0].Z, 24);
  EXPECT_EQ(got[1].X, 16);
  EXPECT_EQ(got[1].Y, 32);

  // A new state starts counting afresh: seven reports after installing it write nothing
  // even though the old count stood at zero too, and an eighth does.
  for (int i = 0; i < 3; ++i) deliver(report(100, 0, 0), 22);
  InstallCallbackState(writer);
  for (int i = 0; i < 7; ++i) deliver(report(200, 0, 0), 22);
  EXPECT_EQ(All().size(), 2u);
  deliver(report(300, 0, 0), 22);
  ASSERT_EQ(All().size(), 3u);
  EXPECT_EQ(All().back().X, 300);

  // Without a ring, reports are dropped.
  InstallCallbackState(nullptr);
  for (int i = 0; i < 16; ++i) deliver(report(1, 1, 1), 22);
  EXPECT_EQ(All().size(), 3u);
}

// The sensor reports at whatever rate its driver grants; the ring must get about 100
// samples a second of report time all the same. Stamps are in an Apple-silicon Mac's
// 24 MHz ticks.
TEST_F(SensorTest, CallbackKeepsAbout100ReportsASecondWhateverTheRate) {
  constexpr TickUnit kTicks{125, 3};
  constexpr double kTicksPerSecond = 24e6;
  struct Case {
    const char* what;
    double hz;
    uint32_t keepOneIn;
    double perSecond;  // kept a second, once measured
  } cases[] = {
      {"the 800 Hz a 1000 µs interval gives", 800, 8, 100},
      {"a sensor held to 100 Hz", 100, 1, 100},
      {"1 kHz", 1000, 10, 100},
      {"an odd rate", 420, 4, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto writer = std::make_shared<RingWriter>();
    writer->Attach(&ring_, 0, nullptr);
    InstallCallbackState(writer, kTicks);
    const uint64_t before = ring_.ReadNew(0, 1.0).value().Total;
    constexpr int kSeconds = 10;
    const int reports = static_cast<int>(c.hz * kSeconds);
    for (int i = 0; i < reports; ++i) {
      deliver(report(i, 0, 0), 22, 1'000'000 + static_cast<uint64_t>(i * kTicksPerSecond / c.hz));
    }
    const double perSecond =
        static_cast<double>(ring_.ReadNew(0, 1.0).value().Total - before) / kSeconds;
    // The first quarter second, before any measurement, keeps one in eight.
    EXPECT_NEAR(perSecond, c.perSecond, 2.5) << "samples a second";
    ReportRate rate = CurrentReportRate();
    EXPECT_NEAR(rate.hz, c.hz, 1);
    EXPECT_EQ(rate.keepOneIn, c.keepOneIn);
    EXPECT_EQ(rate.reports, static_cast<uint64_t>(reports));
  }
}

TEST_F(SensorTest, RateMeasurementIgnoresGapsAndImplausibleStamps) {
  auto writer = std::make_shared<RingWriter>();
  writer->Attach(&ring_, 0, nullptr);

  // A sensor at 100 Hz whose reports stop for a minute (the machine slept) and go on:
  // the silence is no report interval, and the ratio stays one in one.
  InstallCallbackState(writer, {1, 1});  // stamps in nanoseconds
  uint64_t t = 0;
  for (int i = 0; i < 300; ++i, t += 10'000'000) {
    deliver(report(1, 0, 0), 22, t);
    if (i == 150) t += 60'000'000'000;
  }
  EXPECT_EQ(CurrentReportRate().keepOneIn, 1u);
  EXPECT_NEAR(CurrentReportRate().hz, 100, 1);

  // Stamps that are not in the unit assumed give a rate no sensor has: reported, but
  // the ratio stays at its start, one in eight.
  InstallCallbackState(writer, {1, 1});  // 800 Hz in 24 MHz ticks, read as nanoseconds
  for (uint64_t i = 0; i < 20000; ++i) deliver(report(1, 0, 0), 22, i * 30'000);
  EXPECT_NEAR(CurrentReportRate().hz, 33333, 1);
  EXPECT_EQ(CurrentReportRate().keepOneIn, 8u);
}

// Once Detach returns the ring can be unmapped while the writer's thread goes on: a
// write that still reached it would fault.
TEST_F(SensorTest, DetachedWriterNeverTouchesAReleasedRing) {
  RingWriter writer;
  writer.Attach(&ring_, 0, nullptr);
  std::atomic<uint64_t> written{0}, refused{0};
  std::jthread producer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (writer.Write(1, 2, 3)) {
        ++written;
      } else {
        ++refused;
      }
    }
  });
  while (written < 1000) std::this_thread::yield();
  writer.Detach();
  uint64_t total = ring_.ReadNew(0, 1.0).value().Total;
  ASSERT_TRUE(ring_.Close().has_value());
  while (refused < 1000) std::this_thread::yield();
  producer.request_stop();
  producer.join();
  EXPECT_EQ(written, total);
}

TEST_F(SensorTest, DetachedCallbackNeverTouchesAReleasedRing) {
  auto writer = std::make_shared<RingWriter>();
  writer->Attach(&ring_, 0, nullptr);
  InstallCallbackState(writer);
  std::atomic<uint64_t> delivered{0};
  std::jthread runLoop([&](std::stop_token st) {
    auto r = report(1, 2, 3);
    while (!st.stop_requested()) {
      deliver(r, 22);
      ++delivered;
    }
  });
  while (ring_.ReadNew(0, 1.0).value().Total < 100) std::this_thread::yield();
  writer->Detach();
  ASSERT_TRUE(ring_.Close().has_value());
  uint64_t seen = delivered;
  while (delivered < seen + 1000) std::this_thread::yield();
  runLoop.request_stop();
}

TEST_F(SensorTest, DetachBeforeAttachHolds) {
  BatchSignal batches(4);
  RingWriter writer;
  writer.Detach();
  writer.Attach(&ring_, 7, &batches);
  EXPECT_FALSE(writer.Write(1, 2, 3));
  const std::array<Record, 2> two{Record{1, 2, 3}, Record{4, 5, 6}};
  EXPECT_FALSE(writer.WriteBatch(two));
  for (std::byte b : ring_.bytes()) ASSERT_EQ(b, std::byte{0});  // not even restarts
  EXPECT_EQ(batches.size(), 0u);

  RingWriter attached;
  attached.Attach(&ring_, 7, &batches);
  EXPECT_TRUE(attached.Write(1, 2, 3));
  int32_t restarts;
  std::memcpy(&restarts, ring_.bytes().data() + 12, 4);
  EXPECT_EQ(restarts, 7);
}

// A consumer in the process wakes once per batch, after the whole batch is in the ring;
// a signal it has not taken yet stands for the batches after it.
TEST_F(SensorTest, EachBatchIsSignalledOnceItIsWhole) {
  BatchSignal batches(1);
  RingWriter writer;
  writer.Attach(&ring_, 0, &batches);
  const std::array<Record, 3> three{Record{1, 0, 0}, Record{2, 0, 0}, Record{3, 0, 0}};
  ASSERT_TRUE(writer.WriteBatch(three));
  ASSERT_TRUE(batches.TryReceive());
  EXPECT_EQ(All().size(), 3u);
  EXPECT_FALSE(batches.TryReceive()) << "one signal for the batch";

  EXPECT_TRUE(writer.WriteBatch({}));
  EXPECT_FALSE(batches.TryReceive()) << "an empty batch wakes no one";

  ASSERT_TRUE(writer.Write(4, 0, 0));
  ASSERT_TRUE(writer.Write(5, 0, 0));  // its signal finds the first one still waiting
  ASSERT_TRUE(batches.TryReceive());
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3].X, 4);
  EXPECT_EQ(got[4].X, 5);

  writer.Detach();
  EXPECT_FALSE(writer.Write(6, 0, 0));
  EXPECT_FALSE(batches.TryReceive()) << "a detached writer signals nothing";
}

// A consumer that sets a handler has each batch handed to it on the writer's thread,
// with the batch already in the ring, and nothing queued; clearing the handler waits for
// a run in progress, so that what the handler used may go once it returns, and brings
// the queue back.
TEST_F(SensorTest, AHandlerRunsOnTheWritersThreadAndIsWaitedForWhenCleared) {
  BatchSignal batches(1);
  RingWriter writer;
  writer.Attach(&ring_, 0, &batches);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<size_t> seen{0};
  std::thread::id ranOn;
  batches.SetHandler([&] {
    ranOn = std::this_thread::get_id();
    seen = All().size();
    if (++runs == 2) {
      entered.set_value();
      released.wait();
    }
  });
  const std::array<Record, 2> two{Record{1, 0, 0}, Record{2, 0, 0}};
  std::thread writerThread([&] { ASSERT_TRUE(writer.WriteBatch(two)); });
  const std::thread::id writerId = writerThread.get_id();
  writerThread.join();
  EXPECT_EQ(ranOn, writerId);
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(batches.TryReceive()) << "the handler took the batch";

  std::thread second([&] { ASSERT_TRUE(writer.Write(3, 0, 0)); });
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    batches.SetHandler({});
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared) << "cleared while the handler still ran";
  release.set_value();
  clearer.join();
  second.join();
  EXPECT_TRUE(cleared);

  ASSERT_TRUE(writer.Write(4, 0, 0));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(batches.TryReceive()) << "queued again once the handler is gone";
}

// A reader that polls has one signal stand for several of its records; Flush lets go of
// those it holds back when no more may come soon. Whatever is signalled is in the ring.
TEST_F(SensorTest, ASignalMayStandForSeveralRecords) {
  BatchSignal batches(8);
  RingWriter writer;
  writer.Attach(&ring_, 0, &batches);
  writer.SignalEvery(3);
  const std::array<Record, 4> four{};
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t samples, signals;  // in the ring and signalled so far
  };
  const Step steps[] = {
      {"one record", [&] { writer.Write(1, 0, 0); }, 1, 0},
      {"two", [&] { writer.Write(2, 0, 0); }, 2, 0},
      {"three signal", [&] { writer.Write(3, 0, 0); }, 3, 1},
      {"a batch of more signals at once", [&] { writer.WriteBatch(four); }, 7, 2},
      {"one held back", [&] { writer.Write(8, 0, 0); }, 8, 2},
      {"flushed", [&] { writer.Flush(); }, 8, 3},
      {"nothing left to flush", [&] { writer.Flush(); }, 8, 3},
      {"counting starts again", [&] { writer.WriteBatch(std::span(four).first(2)); }, 10, 3},
      {"the third after the flush", [&] { writer.Write(11, 0, 0); }, 11, 4},
      {"every record again",
       [&] {
         writer.SignalEvery(0);
         writer.Write(12, 0, 0);
       },
       12, 5},
      {"held back before the detach",
       [&] {
         writer.SignalEvery(2);
         writer.Write(13, 0, 0);
       },
       13, 5},
      {"no flush once detached",
       [&] {
         writer.Detach();
         writer.Flush();
       },
       13, 5},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(All().size(), s.samples) << s.what;
    EXPECT_EQ(batches.size(), s.signals) << s.what;
  }
}

}  // namespace
}  // namespace sensor
