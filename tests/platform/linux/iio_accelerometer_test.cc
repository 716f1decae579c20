#include "platform/linux/iio_accelerometer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "platform/shm/ring_buffer.h"
#include "support/test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, up to 10 s) until the reader has begun its n-th sleep, which
// means every poll before it is done.
bool awaitSleeps(base::FakeClock& clock, size_t n) {
  for (int i = 0; i < 10'000; ++i) {
    if (clock.Sleeps().size() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class IIOTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_MACOS("a fake IIO device in sysfs");
    auto r = shm::CreateRing(fmt::format("korvalen_iio_test_{}", ::getpid()));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ring_ = std::move(*r);
  }
  void TearDown() override {
    Stop();
    (void)ring_.Close();
    (void)ring_.Unlink();
  }

  void Device(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [file, text] : files) Set(name, file, text);
  }
  void Set(const std::string& device, const std::string& file, const std::string& text) {
    testutil::WriteFile(dir_.Join("sys/bus/iio/devices/" + device + "/" + file), text + "\n");
  }
  void Start(int32_t restarts = 0) {
    runner_ = std::jthread([this, restarts](std::stop_token st) {
      status_ = reader_.Run(st, &ring_, restarts, &batches_);
      returned_ = true;
    });
  }
  void Stop() {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
  }
  // Polls once more and waits for it.
  void Tick() {
    size_t n = clock_.Sleeps().size();
    clock_.Advance(IIOAccelerometer::kPollInterval);
    ASSERT_TRUE(awaitSleeps(clock_, n + 1));
  }
  std::vector<shm::Sample> All() { return ring_.ReadNew(0, 1.0).value().Samples; }

  testutil::TempDir dir_;
  testutil::ScopedEnv sysroot_{"KORVALEN_SYSROOT", dir_.path()};
  base::FakeClock clock_;
  shm::RingBuffer ring_;
  sensor::BatchSignal batches_{64};  // every signal of the reader, unless it overflows
  IIOAccelerometer reader_{clock_};
  std::jthread runner_;
  base::Status status_;
  std::atomic<bool> returned_{false};
};

TEST(IIOCountsTest, ConvertsMetresPerSecondSquaredToCounts) {
  constexpr double g = 9.80665;
  struct Case {
    double raw, offset, scale;
    std::optional<int32_t> want;
  };
  for (Case c : {Case{1000, 0, g / 1000, 65536},  // 1 g
                 Case{100, 0, g / 1000, 6554},    // 6553.6 rounds up
                 Case{-50, 0, g / 1000, -3277},   // -3276.8 rounds away from zero
                 Case{90, 10, g / 1000, 6554},    // the offset is added before scaling
                 Case{1e12, 0, 1, INT32_MAX},     // held to the ring's range
                 Case{-1e12, 0, 1, INT32_MIN},
                 Case{1, 0, std::numeric_limits<double>::infinity(), std::nullopt}}) {
    EXPECT_EQ(IIOCounts(c.raw, c.offset, c.scale), c.want) << c.raw << " " << c.scale;
  }
}

TEST_F(IIOTest, PollsTheFirstCompleteDeviceEveryTenMilliseconds) {
  // device0 lacks z and is skipped; device2 is complete but comes after device1.
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "1"}, {"in_accel_scale", "1"}});
  Device("iio:device1", {{"in_accel_x_raw", "100"},
                         {"in_accel_y_raw", "-50"},
                         {"in_accel_z_raw", "1000"},
                         {"in_accel_scale", "0.00980665"}});
  Device("iio:device2",
         {{"in_accel_x_raw", "7"}, {"in_accel_y_raw", "7"}, {"in_accel_z_raw", "7"}});
  Set("iio:device2", "in_accel_scale", "1");
  Start(3);
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].X, 6554);
  EXPECT_EQ(got[0].Y, -3277);
  EXPECT_EQ(got[0].Z, 65536);
  int32_t restarts;
  std::memcpy(&restarts, ring_.bytes().data() + 12, 4);
  EXPECT_EQ(restarts, 3);

  // Every poll writes one sample, without decimation; one that cannot read an axis
  // writes nothing.
  Set("iio:device1", "in_accel_x_raw", "-1000");
  Tick();
  Set("iio:device1", "in_accel_z_raw", "n/a");
  Tick();
  Set("iio:device1", "in_accel_z_raw", "0");
  Tick();
  got = All();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].X, -65536);
  EXPECT_EQ(got[2].Z, 0);
  EXPECT_EQ(batches_.size(), 1u) << "the poll that could not read signals the two before it";
  for (auto d : clock_.Sleeps()) EXPECT_EQ(d, 10ms);

  EXPECT_FALSE(returned_);
  Stop();
  EXPECT_TRUE(status_.has_value());
}

// The consumer is woken once per kPollsPerSignal polls, after the last of them is in the
// ring, and at once by a poll that cannot read, for the polls before it; every poll's
// record is in the ring as soon as it is read.
TEST_F(IIOTest, SignalsOncePerFivePollsAndAtAPollThatFails) {
  static_assert(IIOAccelerometer::kPollsPerSignal == 5);
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "2"}, {"in_accel_z_raw", "3"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  struct Step {
    bool readable;
    size_t samples, signals;  // in the ring and signalled after the step's poll
  };
  // The first poll, before the table, wrote the first record.
  const Step steps[] = {
      {true, 2, 0},  {true, 3, 0},  {true, 4, 0},  {true, 5, 1},  {true, 6, 1},
      {true, 7, 1},  {false, 7, 2},  // signals the two polls before it
      {false, 7, 2},                 // has none to signal
      {true, 8, 2},  {true, 9, 2},  {true, 10, 2}, {true, 11, 2}, {true, 12, 3},  // the fifth since
                                                                                  // the failure
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    Set("iio:device0", "in_accel_z_raw", steps[i].readable ? "3" : "n/a");
    Tick();
    EXPECT_EQ(All().size(), steps[i].samples) << "step " << i;
    EXPECT_EQ(batches_.size(), steps[i].signals) << "step " << i;
  }
}

// A poll re-reads the three raw attributes through descriptors opened once, not an
// open, read and close of each.
TEST_F(IIOTest, KeepsTheRawAttributesOpenBetweenPolls) {
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "2"}, {"in_accel_z_raw", "3"}});
  auto openCount = [&](const std::string& axis) {
    const std::string want = dir_.Join("sys/bus/iio/devices/iio:device0/in_accel_" + axis + "_raw");
    int count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      if (std::filesystem::read_symlink(e.path(), ec) == want) ++count;
    }
    return count;
  };
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  for (int i = 0; i < 3; ++i) Tick();
  for (const char* axis : {"x", "y", "z"}) EXPECT_EQ(openCount(axis), 1) << axis;
  Set("iio:device0", "in_accel_y_raw", "-20");
  Tick();
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back().Y, IIOCounts(-20, 0, 1));
  Stop();
  for (const char* axis : {"x", "y", "z"}) EXPECT_EQ(openCount(axis), 0) << axis;
}

// Only the owner of a file (or root) may read it without updating its access time; a
// reader that is neither still reads the attributes, opened plainly.
TEST_F(IIOTest, AReaderThatDoesNotOwnTheAttributesStillReadsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "2"}, {"in_accel_z_raw", "3"}});
  for (auto it = std::filesystem::recursive_directory_iterator(dir_.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      ASSERT_EQ(::chmod(it->path().c_str(), 0755), 0);
    }
  }
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // One poll as nobody: with stop already requested, the reader polls once and returns.
  int rc = testutil::RunAs(testutil::kNobody, testutil::kNobody, [&] {
    std::stop_source stopped;
    stopped.request_stop();
    if (!reader_.Run(stopped.get_token(), &ring_, 0, nullptr)) return 2;
    return All().size() == 1 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0) << "2: the reader failed, 3: it read no sample";
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Z, IIOCounts(3, 0, 1));
}

TEST_F(IIOTest, PerAxisScalesAndTheSharedOffset) {
  Device("iio:device0", {{"in_accel_x_raw", "10"},
                         {"in_accel_y_raw", "10"},
                         {"in_accel_z_raw", "10"},
                         {"in_accel_x_scale", "0.980665"},
                         {"in_accel_y_scale", "1.96133"},
                         {"in_accel_z_scale", "bogus"},
                         {"in_accel_offset", "-5"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].X, 32768);                             // 5 * 0.1 g
  EXPECT_EQ(got[0].Y, 65536);                             // 5 * 0.2 g
  EXPECT_EQ(got[0].Z, std::lround(5 / 9.80665 * 65536));  // unreadable scale: 1
}

TEST_F(IIOTest, WithoutADeviceWritesNothingAndWaitsForStop) {
  Device("iio:device0", {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "1"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  for (size_t n = 2; n <= 4; ++n) {
    clock_.Advance(std::chrono::hours(1));
    ASSERT_TRUE(awaitSleeps(clock_, n));
  }
  EXPECT_FALSE(returned_);
  EXPECT_EQ(ring_.ReadNew(0, 1.0).value().Total, 0u);
  Stop();
  EXPECT_TRUE(status_.has_value());
}

// The host cuts the reader off and releases the ring while the poll loop still runs:
// later polls must not write into the unmapped segment.
TEST_F(IIOTest, DetachedReaderKeepsPollingWithoutWriting) {
  Device("iio:device0",
         {{"in_accel_x_raw", "1"}, {"in_accel_y_raw", "2"}, {"in_accel_z_raw", "3"}});
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  Tick();
  EXPECT_EQ(ring_.ReadNew(0, 1.0).value().Total, 2u);
  reader_.Detach();
  ASSERT_TRUE(ring_.Close().has_value());
  Tick();
  Tick();
  EXPECT_FALSE(returned_);
  Stop();
  EXPECT_TRUE(status_.has_value());
}

// A device that offers a buffer: scan elements x, y, z (12 bits in 16, shifted by 4,
// little-endian; z big-endian) and an enabled timestamp, no current trigger but one of
// its own, and the device node played by a FIFO.
class IIOBufferTest : public IIOTest {
 public:
  using IIOTest::dir_;
  using IIOTest::Set;

  void SetUp() override {
    IIOTest::SetUp();
    if (IsSkipped()) return;
    Device(kDev, {{"in_accel_x_raw", "7"},
                  {"in_accel_y_raw", "7"},
                  {"in_accel_z_raw", "7"},
                  {"in_accel_scale", "0.00980665"},
                  {"name", "accel"},
                  {"sampling_frequency", "12"},
                  {"buffer/enable", "0"},
                  {"buffer/length", "2"},
                  {"buffer/watermark", "1"},
                  {"trigger/current_trigger", ""},
                  {"scan_elements/in_accel_x_en", "0"},
                  {"scan_elements/in_accel_x_index", "0"},
                  {"scan_elements/in_accel_x_type", "le:s12/16>>4"},
                  {"scan_elements/in_accel_y_en", "0"},
                  {"scan_elements/in_accel_y_index", "1"},
                  {"scan_elements/in_accel_y_type", "le:s12/16>>4"},
                  {"scan_elements/in_accel_z_en", "0"},
                  {"scan_elements/in_accel_z_index", "2"},
                  {"scan_elements/in_accel_z_type", "be:s16/16>>0"},
                  {"scan_elements/in_timestamp_en", "1"},
                  {"scan_elements/in_timestamp_index", "3"},
                  {"scan_elements/in_timestamp_type", "le:s64/64>>0"}});
    testutil::WriteFile(dir_.Join("sys/bus/iio/devices/trigger0/name"), "other-dev3\n");
    testutil::WriteFile(dir_.Join("sys/bus/iio/devices/trigger1/name"), "accel-dev0\n");
    testutil::MakeDirs(dir_.Join("dev"));
    ASSERT_EQ(::mkfifo(Node().c_str(), 0600), 0);
  }
  void TearDown() override {
    IIOTest::TearDown();
    if (writer_ >= 0) ::close(writer_);
  }

  std::string Node() { return dir_.Join("dev/iio:device0"); }
  std::string Attr(const std::string& file) {
    std::string text = testutil::ReadFile(dir_.Join("sys/bus/iio/devices/iio:device0/" + file));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Opens the FIFO's writing end once the reader has opened its reading end.
  bool OpenWriter() {
    for (int i = 0; i < 10'000 && writer_ < 0; ++i) {
      writer_ = ::open(Node().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ < 0) std::this_thread::sleep_for(1ms);
    }
    return writer_ >= 0;
  }
  // One 16-byte scan: x and y in 12 bits above 4 unused ones, z big-endian, a timestamp.
  static std::string Scan(int16_t x, int16_t y, int16_t z) {
    std::string s(16, '\0');
    auto le = [&](size_t at, int16_t v) {
      auto u = static_cast<uint16_t>(static_cast<uint16_t>(v) << 4);
      s[at] = static_cast<char>(u & 0xFF);
      s[at + 1] = static_cast<char>(u >> 8);
    };
    le(0, x);
    le(2, y);
    s[4] = static_cast<char>(static_cast<uint16_t>(z) >> 8);
    s[5] = static_cast<char>(static_cast<uint16_t>(z) & 0xFF);
    for (size_t i = 8; i < 16; ++i) s[i] = '\x5A';  // timestamp: not read
    return s;
  }
  void Play(const std::string& bytes) {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool AwaitSamples(size_t n) {
    for (int i = 0; i < 10'000; ++i) {
      if (ring_.ReadNew(0, 1.0).value().Total >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  static constexpr const char* kDev = "iio:device0";
  int writer_ = -1;
};

TEST_F(IIOBufferTest, CapturesScansThroughTheBufferAndRestoresTheDeviceOnStop) {
  Start();
  ASSERT_TRUE(OpenWriter());
  // The device was set up before the node was read.
  EXPECT_EQ(Attr("trigger/current_trigger"), "accel-dev0");
  for (const char* axis : {"x", "y", "z"}) {
    EXPECT_EQ(Attr(std::string("scan_elements/in_accel_") + axis + "_en"), "1") << axis;
  }
  EXPECT_EQ(Attr("sampling_frequency"), "100");
  EXPECT_EQ(Attr("buffer/length"), "128");
  EXPECT_EQ(Attr("buffer/watermark"), "10");
  EXPECT_EQ(Attr("buffer/enable"), "1");

  // Two scans and a half: the half waits for the rest. The whole scans of one read are
  // one batch, signalled once they are all in the ring.
  const std::string scans = Scan(100, -50, 1000) + Scan(-2048, 2047, -1000) + Scan(1, 2, 3);
  auto signalled = [&] {
    return testutil::WaitFor([&] { return batches_.TryReceive().has_value(); });
  };
  Play(scans.substr(0, 40));
  ASSERT_TRUE(signalled());
  EXPECT_EQ(ring_.ReadNew(0, 1.0).value().Total, 2u);
  Play(scans.substr(40));
  ASSERT_TRUE(signalled());
  EXPECT_EQ(ring_.ReadNew(0, 1.0).value().Total, 3u);
  EXPECT_EQ(batches_.size(), 0u);
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].X, 6554);  // the counts of the polled path for the same raw values
  EXPECT_EQ(got[0].Y, -3277);
  EXPECT_EQ(got[0].Z, 65536);
  EXPECT_EQ(got[1].X, IIOCounts(-2048, 0, 0.00980665));
  EXPECT_EQ(got[1].Y, IIOCounts(2047, 0, 0.00980665));
  EXPECT_EQ(got[1].Z, -65536);
  EXPECT_EQ(got[2].Z, IIOCounts(3, 0, 0.00980665));
  EXPECT_TRUE(clock_.Sleeps().empty());  // nothing was polled

  Stop();
  EXPECT_TRUE(status_.has_value());
  EXPECT_EQ(Attr("buffer/enable"), "0");
  for (const char* axis : {"x", "y", "z"}) {
    EXPECT_EQ(Attr(std::string("scan_elements/in_accel_") + axis + "_en"), "0") << axis;
  }
  EXPECT_EQ(Attr("scan_elements/in_timestamp_en"), "1");  // not ours to change
}

TEST_F(IIOBufferTest, ANodeThatEndsFallsBackToPolling) {
  testutil::LogCapture logs(/*verbose=*/true);
  Start();
  ASSERT_TRUE(OpenWriter());
  Play(Scan(1, 1, 1));
  ASSERT_TRUE(AwaitSamples(1));
  ::close(writer_);
  writer_ = -1;
  ASSERT_TRUE(awaitSleeps(clock_, 1));
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].X, IIOCounts(7, 0, 0.00980665));  // from in_accel_x_raw
  EXPECT_EQ(Attr("buffer/enable"), "0");
  EXPECT_TRUE(logs.Has({"iio buffer capture ended, polling instead"}));
}

// Each failing step leaves the device as it found it and the reader polling, with the
// reason in a DEBUG record.
struct FallbackCase {
  const char* name;
  void (*spoil)(IIOBufferTest&);
  const char* reason;
  const char* enableAfter;  // buffer/enable once the reader has stopped
};

class IIOBufferFallback : public IIOBufferTest, public testing::WithParamInterface<FallbackCase> {
 public:
  std::string Outside() { return dir_.Join("outside"); }
};

TEST_P(IIOBufferFallback, AnyFailingStepFallsBackToPolling) {
  const FallbackCase& c = GetParam();
  testutil::WriteFile(Outside(), "untouched\n");
  c.spoil(*this);
  testutil::LogCapture logs(/*verbose=*/true);
  Start();
  ASSERT_TRUE(awaitSleeps(clock_, 1)) << logs.Text();
  std::vector<shm::Sample> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].X, IIOCounts(7, 0, 0.00980665));  // from in_accel_x_raw
  Stop();
  EXPECT_TRUE(logs.Has({"iio buffer unavailable, polling", c.reason})) << logs.Text();
  EXPECT_EQ(Attr("buffer/enable"), c.enableAfter);
  for (const char* axis : {"x", "y"}) {
    EXPECT_EQ(Attr(std::string("scan_elements/in_accel_") + axis + "_en"), "0") << axis;
  }
  EXPECT_EQ(testutil::ReadFile(Outside()), "untouched\n");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IIOBufferFallback,
    testing::Values(
        FallbackCase{"NoDeviceNode", [](IIOBufferTest& t) { std::filesystem::remove(t.Node()); },
                     "open", "0"},
        FallbackCase{"BufferInUse", [](IIOBufferTest& t) { t.Set(t.kDev, "buffer/enable", "1"); },
                     "already enabled", "1"},
        FallbackCase{"NoUsableTrigger",
                     [](IIOBufferTest& t) {
                       std::filesystem::remove(t.dir_.Join("sys/bus/iio/devices/trigger1/name"));
                     },
                     "no trigger set", "0"},
        FallbackCase{"UnreadableType",
                     [](IIOBufferTest& t) {
                       t.Set(t.kDev, "scan_elements/in_accel_y_type", "le:s12/16X2>>4");
                     },
                     "in_accel_y unreadable", "0"},
        FallbackCase{"NodeIsARegularFile",
                     [](IIOBufferTest& t) {
                       std::filesystem::remove(t.Node());
                       testutil::WriteFile(t.Node(), "");
                     },
                     "is not a device", "0"},
        // A planted link is not followed: the file it points at stays as it was.
        FallbackCase{"LinkedAttribute",
                     [](IIOBufferTest& t) {
                       const std::string en = t.dir_.Join(
                           "sys/bus/iio/devices/iio:device0/scan_elements/in_accel_z_en");
                       std::filesystem::remove(en);
                       std::filesystem::create_symlink(t.dir_.Join("outside"), en);
                     },
                     "in_accel_z_en", "0"}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace platform
