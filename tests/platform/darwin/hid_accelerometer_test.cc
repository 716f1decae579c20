#include "platform/darwin/hid_accelerometer.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "platform/darwin/fixture.h"
#include "platform/sensor/callback_state.h"
#include "platform/shm/ring_buffer.h"
#include "support/test_util.h"

namespace platform::darwin {
namespace {

// IOKit calls the report callback from C frames, which an exception must never cross.
static_assert(noexcept(sensor::accelCallback(nullptr, 0, nullptr, 0, 0, nullptr, 0, 0)));

using fakeos::Dict;

constexpr int32_t kIOReturnExclusiveAccess = static_cast<int32_t>(0xE00002C5);
constexpr int32_t kIOReturnNoDevice = static_cast<int32_t>(0xE00002C0);
constexpr int32_t kIOReturnNotPermitted = static_cast<int32_t>(0xE00002E2);

Dict accelProps() { return {{"PrimaryUsagePage", int64_t{0xFF00}}, {"PrimaryUsage", int64_t{3}}}; }

std::vector<uint8_t> report(int32_t x, size_t length = 22) {
  std::vector<uint8_t> r(length, 0xEE);
  auto u = static_cast<uint32_t>(x);
  for (int b = 0; b < 4; ++b) r[static_cast<size_t>(6 + b)] = static_cast<uint8_t>(u >> (8 * b));
  std::fill(r.begin() + 10, r.begin() + 18, 0);  // y and z
  return r;
}

// Waits for something another thread brings about; the limit only keeps a broken test
// from hanging.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class DarwinHIDTest : public DarwinTest {
 protected:
  void SetUp() override {
    DarwinTest::SetUp();
    static std::atomic<int> next{0};
    // Short: a Mac takes shm names of at most 31 bytes, the slash included.
    name_ = fmt::format("kv_darwin_hid_{}_{}", ::getpid(), next++);
    auto r = shm::CreateRing(name_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ring_ = std::move(*r);
  }
  void TearDown() override {
    Stop();
    sensor::InstallCallbackState(nullptr);
    (void)ring_.Close();
    (void)ring_.Unlink();
    DarwinTest::TearDown();
  }

  void Start(HIDAccelerometer& reader) {
    task_ = std::jthread(
        [this, &reader](std::stop_token st) { status_ = reader.Run(st, &ring_, 0, &batches_); });
  }
  void Stop() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
  }
  std::vector<double> Xs() {
    std::vector<double> xs;
    shm::NewSamples got = ring_.ReadNew(0, 1.0).value();
    for (const shm::Sample& s : got.Samples) xs.push_back(s.X);
    return xs;
  }

  std::string name_;
  shm::RingBuffer ring_;
  sensor::BatchSignal batches_{8};  // the signals of the reader started by Start
  std::jthread task_;
  base::Status status_;
  base::FakeClock clock_;
};

// The three writes that wake driver `d`.
std::vector<fakeos::PropertyWrite> wakeWrites(fakeos::io_t d) {
  return {{d, "SensorPropertyReportingState", 1, kCFNumberSInt32Type},
          {d, "SensorPropertyPowerState", 1, kCFNumberSInt32Type},
          {d, "ReportInterval", 1000, kCFNumberSInt32Type}};
}

// A driver as it idles, with the sensor off.
fakeos::io_t idleDriver() {
  return fakeos::AddService("AppleSPUHIDDriver", {{"SensorPropertyReportingState", int64_t{0}},
                                                  {"SensorPropertyPowerState", int64_t{0}},
                                                  {"ReportInterval", int64_t{10000}}});
}

// The writes that put an idleDriver back, in reverse order.
std::vector<fakeos::PropertyWrite> idleDriverPutBack(fakeos::io_t d) {
  return {{d, "ReportInterval", 10000, kCFNumberSInt32Type},
          {d, "SensorPropertyPowerState", 0, kCFNumberSInt32Type},
          {d, "SensorPropertyReportingState", 0, kCFNumberSInt32Type}};
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The writes made since the first `from`.
std::vector<fakeos::PropertyWrite> writesFrom(size_t from) {
  auto all = fakeos::PropertyWrites();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// Waits until the reader's run loop has made `n` more passes.
bool passes(int n) {
  const int from = fakeos::RunLoops().runs;
  return eventually([&] { return fakeos::RunLoops().runs >= from + n; });
}

size_t countLines(testutil::LogCapture& logs, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(DarwinHIDTest, WakesEverySPUDriverAndPutsBackWhatItRead) {
  // A driver as it idles, one that publishes none of the properties, and one whose
  // values are no 32-bit numbers: only what was read is put back, in reverse order.
  auto idle = fakeos::AddService("AppleSPUHIDDriver", {{"SensorPropertyReportingState", int64_t{0}},
                                                       {"SensorPropertyPowerState", int64_t{0}},
                                                       {"ReportInterval", int64_t{10000}}});
  fakeos::AddService("AppleSPUHIDDevice", accelProps());
  auto bare = fakeos::AddService("AppleSPUHIDDriver");
  auto odd =
      fakeos::AddService("AppleSPUHIDDriver", {{"SensorPropertyReportingState", std::string("0")},
                                               {"SensorPropertyPowerState", int64_t{1} << 40},
                                               {"ReportInterval", int64_t{-5}}});
  {
    SPUDrivers drivers(fw());
    ASSERT_TRUE(drivers.Wake().has_value());
    std::vector<fakeos::PropertyWrite> want;
    for (auto d : {idle, bare, odd}) append(want, wakeWrites(d));
    EXPECT_EQ(fakeos::PropertyWrites(), want);

    // Woken again (after a sleep) with a driver that came up meanwhile: the values from
    // before the first wake are kept, not the reader's own read back.
    auto late = fakeos::AddService("AppleSPUHIDDriver", {{"ReportInterval", int64_t{20000}}});
    ASSERT_TRUE(drivers.Wake().has_value());
    want.clear();
    for (auto d : {idle, bare, odd, late}) append(want, wakeWrites(d));
    EXPECT_EQ(writesFrom(9), want);

    drivers.Restore();
    EXPECT_EQ(writesFrom(21), (std::vector<fakeos::PropertyWrite>{
                                  {idle, "ReportInterval", 10000, kCFNumberSInt32Type},
                                  {idle, "SensorPropertyPowerState", 0, kCFNumberSInt32Type},
                                  {idle, "SensorPropertyReportingState", 0, kCFNumberSInt32Type},
                                  {odd, "ReportInterval", -5, kCFNumberSInt32Type},
                                  {late, "ReportInterval", 20000, kCFNumberSInt32Type},
                              }));
  }
  ExpectBalanced();
}

TEST_F(DarwinHIDTest, OpensOnlyTheAccelerometer) {
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  auto gyro = fakeos::AddService(
      "AppleSPUHIDDevice", {{"PrimaryUsagePage", int64_t{0xFF00}}, {"PrimaryUsage", int64_t{9}}});
  auto otherPage = fakeos::AddService(
      "AppleSPUHIDDevice", {{"PrimaryUsagePage", int64_t{0xFF01}}, {"PrimaryUsage", int64_t{3}}});
  auto noProps = fakeos::AddService("AppleSPUHIDDevice");
  auto textProps = fakeos::AddService(
      "AppleSPUHIDDevice",
      {{"PrimaryUsagePage", std::string("65280")}, {"PrimaryUsage", int64_t{3}}});
  auto wrongClass = fakeos::AddService("AppleSPUHIDDriver", accelProps());
  auto noDevice = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  fakeos::SetHIDCreateFails(noDevice);
  auto busy = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  fakeos::SetHIDOpenResult(busy, kIOReturnExclusiveAccess);
  auto second = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  auto third = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  // Matching lists them in the order added; by registry entry ID, the order they
  // registered in, `accel` comes last, after two that cannot be used.
  fakeos::SetRegistryEntryID(noDevice, 10);
  fakeos::SetRegistryEntryID(busy, 11);
  fakeos::SetRegistryEntryID(second, 12);
  fakeos::SetRegistryEntryID(third, 13);
  fakeos::SetRegistryEntryID(accel, 14);

  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  ASSERT_TRUE(eventually([] { return fakeos::RunLoops().runs > 0; }));

  for (auto svc : {gyro, otherPage, noProps, textProps, wrongClass, noDevice, third, accel}) {
    EXPECT_EQ(fakeos::HIDDevice(svc).created, 0) << svc;
  }
  fakeos::HIDState b = fakeos::HIDDevice(busy);
  EXPECT_EQ(b.created, 1);
  EXPECT_FALSE(b.scheduled);
  EXPECT_TRUE(b.released) << "a device that would not open is released at once";
  fakeos::HIDState h = fakeos::HIDDevice(second);
  EXPECT_TRUE(h.opened && h.scheduled);
  EXPECT_EQ(h.bufferLength, 4096);
  EXPECT_EQ(h.allocator, fakeos::DefaultAllocator());
  EXPECT_EQ(h.mode, fakeos::DefaultMode());
  fakeos::RunLoopStats loops = fakeos::RunLoops();
  EXPECT_EQ(loops.mode, fakeos::DefaultMode());
  EXPECT_GT(loops.seconds, 0.0);
  EXPECT_FALSE(loops.returnAfterSourceHandled);

  Stop();
  ASSERT_TRUE(status_.has_value()) << status_.error().text();
  h = fakeos::HIDDevice(second);
  EXPECT_TRUE(h.closed && h.released && !h.scheduled);
  ExpectBalanced();
}

TEST_F(DarwinHIDTest, KeepsEveryEighthReportOfExactly22Bytes) {
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  auto gyro = fakeos::AddService(
      "AppleSPUHIDDevice", {{"PrimaryUsagePage", int64_t{0xFF00}}, {"PrimaryUsage", int64_t{9}}});
  fakeos::QueueReport(gyro, report(-1));  // never delivered: the device is not opened
  for (int32_t i = 1; i <= 16; ++i) {
    fakeos::QueueReport(accel, report(1000 + i, 21));  // neither counted nor kept
    fakeos::QueueReport(accel, report(i * 65536));
    fakeos::QueueReport(accel, report(2000 + i, 23));
  }
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 1; }));
  EXPECT_EQ(Xs(), (std::vector<double>{8 * 65536.0, 16 * 65536.0}));
  EXPECT_EQ(batches_.size(), 2u) << "each kept report is a batch of its own";

  // Cut off from the ring, the reader keeps running but writes nothing more.
  reader.Detach();
  for (int32_t i = 0; i < 8; ++i) fakeos::QueueReport(accel, report(7));
  ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 1; }));
  Stop();
  EXPECT_EQ(Xs().size(), 2u);
  EXPECT_EQ(batches_.size(), 2u);
  ASSERT_TRUE(status_.has_value());
  ExpectBalanced();
}

// "ReportInterval" 1000 asks for 1 kHz in microseconds; a driver grants 800 Hz, or holds
// the sensor to 100 Hz. The analyser wants 100 samples a second either way. The fake
// stamps each report in a 24 MHz clock's ticks, as an Apple-silicon Mac does.
TEST_F(DarwinHIDTest, RingGetsAbout100SamplesASecondAt800And100Hz) {
  for (double hz : {800.0, 100.0}) {
    SCOPED_TRACE(hz);
    fakeos::Reset();
    auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
    testutil::LogCapture logs(/*verbose=*/true);
    const uint64_t before = ring_.ReadNew(0, 1.0).value().Total;
    HIDAccelerometer reader(fw_.get(), clock_);
    Start(reader);
    constexpr int kSeconds = 8;
    uint64_t next = 1'000'000;
    for (int s = 0; s < kSeconds; ++s) {
      next = fakeos::QueueReportsAt(accel, report(s * 65536), hz, static_cast<int>(hz), next);
      ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 0; }));
    }
    Stop();
    ASSERT_TRUE(status_.has_value()) << status_.error().text();
    const double perSecond =
        static_cast<double>(ring_.ReadNew(0, 1.0).value().Total - before) / kSeconds;
    EXPECT_NEAR(perSecond, 100, 3);

    int rateLines = 0;
    for (const std::string& line : logs.Lines()) {
      rateLines += line.find("hid accelerometer report rate") != std::string::npos;
    }
    EXPECT_EQ(rateLines, 1) << logs.Text();
    EXPECT_TRUE(logs.Has({"level=DEBUG", fmt::format("hz={}", hz),
                          fmt::format("keep_one_in={}", hz == 800 ? 8 : 1)}))
        << logs.Text();
    ExpectBalanced();
  }
}

TEST_F(DarwinHIDTest, AStopBetweenTwoPassesEndsTheReaderAfterTheNext) {
  // The run loop drops a CFRunLoopStop made while it is not running, so only the reader
  // itself can notice this stop: within one pass, which must therefore be short.
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  std::stop_source stop;
  fakeos::SetPassHook([&](int pass) {
    if (pass == 2) stop.request_stop();
  });
  HIDAccelerometer reader(fw_.get(), clock_);
  std::atomic<bool> returned = false;
  base::Status st;
  std::jthread run([&] {
    st = reader.Run(stop.get_token(), &ring_, 0, nullptr);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  run.join();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  fakeos::RunLoopStats loops = fakeos::RunLoops();
  EXPECT_EQ(loops.droppedStops, 1) << "the stop landed between two passes";
  EXPECT_EQ(loops.runs, 2) << "the pass that began after the stop was the last";
  EXPECT_LE(loops.seconds, 0.25) << "how late such a stop can be noticed";
  EXPECT_TRUE(fakeos::HIDDevice(accel).closed);
  ExpectBalanced();
}

TEST_F(DarwinHIDTest, WithoutADeviceSleepsBetweenPassesUntilStopped) {
  fakeos::AddService("AppleSPUHIDDriver");
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(fakeos::RunLoops().runs, 1);
  EXPECT_EQ(fakeos::RunLoops().seconds, 0.0) << "with no device a pass waits for nothing";
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([] { return fakeos::RunLoops().runs == 2; }));
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(fakeos::RunLoops().runs, 2);
  Stop();
  ASSERT_TRUE(status_.has_value());
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>(2, std::chrono::seconds(1))));
  EXPECT_TRUE(Xs().empty());
  ExpectBalanced();
}

TEST_F(DarwinHIDTest, SetUpFailures) {
  struct Case {
    const char* name;
    const char* failingClass;
    std::string want;
    std::vector<int64_t> writes;  // the values written to the driver
  } cases[] = {
      {"drivers cannot be listed",
       "AppleSPUHIDDriver",
       fmt::format("waking SPU drivers: IOServiceGetMatchingServices returned {}",
                   kIOReturnNoDevice),
       {}},
      {"devices cannot be listed",
       "AppleSPUHIDDevice",
       fmt::format("registering HID devices: IOServiceGetMatchingServices returned {}",
                   kIOReturnNoDevice),
       {1, 1, 1000, 0}},  // woken, then put back as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    fakeos::AddService("AppleSPUHIDDriver", {{"SensorPropertyReportingState", int64_t{0}}});
    fakeos::AddService("AppleSPUHIDDevice", accelProps());
    fakeos::SetMatchingResult(kIOReturnNoDevice, c.failingClass);
    HIDAccelerometer reader(fw_.get(), clock_);
    auto st = reader.Run({}, &ring_, 0, nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(fakeos::RunLoops().runs, 0);
    std::vector<int64_t> written;
    for (const auto& w : fakeos::PropertyWrites()) written.push_back(w.value);
    EXPECT_EQ(written, c.writes);
    ExpectBalanced();
  }
}

TEST_F(DarwinHIDTest, MissingFunctionsFailTheSetUp) {
  struct Case {
    const char* name;
    FrameworkPaths paths;
    std::string want;
  } cases[] = {
      {"IOKit without the HID functions",
       {.IOKit = fake_IOKit_nohid_PATH, .CoreFoundation = fake_CoreFoundation_PATH},
       "registering HID devices: IOHIDDeviceCreate is not available"},
      {"CoreFoundation without its data symbols",
       {.IOKit = fake_IOKit_PATH, .CoreFoundation = fake_CoreFoundation_nodata_PATH},
       "registering HID devices: kCFRunLoopDefaultMode is not available"},
  };
  auto nodata = Frameworks::Open(cases[1].paths);
  ASSERT_TRUE(nodata.has_value());
  EXPECT_EQ((*nodata)->cf.kCFAllocatorDefault, nullptr) << "a missing data symbol is absent";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeos::Reset();
    fakeos::AddService("AppleSPUHIDDriver");
    fakeos::AddService("AppleSPUHIDDevice", accelProps());
    auto fw = Frameworks::Open(c.paths);
    ASSERT_TRUE(fw.has_value()) << fw.error().text();
    HIDAccelerometer reader(fw->get(), clock_);
    auto st = reader.Run({}, &ring_, 0, nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(fakeos::PropertyWrites().size(), 3u) << "the drivers were woken first";
    ExpectBalanced();
  }

  HIDAccelerometer none(nullptr, clock_);
  auto st = none.Run({}, &ring_, 0, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "waking SPU drivers: IOKit is not available");
}

// The device read goes away (the SPU re-enumerates, or the driver restarts): the next
// one present takes its place; with none left the reader looks again every second.
TEST_F(DarwinHIDTest, ARemovedDeviceIsReplacedByTheNextPresent) {
  auto driver = fakeos::AddService("AppleSPUHIDDriver");
  auto first = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  auto next = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  fakeos::SetRegistryEntryID(first, 0x1111);
  fakeos::SetRegistryEntryID(next, 0x2222);
  testutil::LogCapture logs;
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  ASSERT_TRUE(eventually([&] { return fakeos::HIDDevice(first).scheduled; }));
  EXPECT_EQ(fakeos::HIDDevice(next).created, 0);
  for (int i = 1; i <= 8; ++i) fakeos::QueueReport(first, report(i));
  ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 0; }));

  fakeos::RemoveService(first);
  ASSERT_TRUE(eventually([&] { return fakeos::HIDDevice(next).scheduled; }));
  fakeos::HIDState gone = fakeos::HIDDevice(first);
  EXPECT_TRUE(gone.closed && gone.released && !gone.scheduled);
  EXPECT_TRUE(logs.Has({" INFO ", "hid accelerometer removed", "entry_id=4369"})) << logs.Text();
  // Said once the device is scheduled, so it may come just after.
  EXPECT_TRUE(eventually([&] {
    return logs.Has({" INFO ", "hid accelerometer opened", "entry_id=8738"});
  })) << logs.Text();
  ASSERT_TRUE(eventually([] { return fakeos::PropertyWrites().size() == 6; }))
      << "the drivers are woken again for the new device";
  EXPECT_EQ(writesFrom(3), wakeWrites(driver));
  for (int i = 1; i <= 8; ++i) fakeos::QueueReport(next, report(100 * i));
  ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 0; }));
  EXPECT_EQ(Xs(), (std::vector<double>{8, 800}));

  // None left: the reader idles, looking once a second, and takes one that appears.
  fakeos::RemoveService(next);
  ASSERT_TRUE(eventually([&] { return fakeos::HIDDevice(next).released; }));
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  auto later = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return fakeos::HIDDevice(later).scheduled; }));

  Stop();
  ASSERT_TRUE(status_.has_value()) << status_.error().text();
  EXPECT_TRUE(fakeos::HIDDevice(later).closed);
  ExpectBalanced();
}

// A sleep may power the sensor down; after the wake the reader switches it on again, and
// on stop puts back what the driver had before the reader first touched it.
TEST_F(DarwinHIDTest, WakesTheDriversAgainAfterSystemWakeAndPutsThemBackOnStop) {
  auto driver = idleDriver();
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  testutil::LogCapture logs;
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  ASSERT_TRUE(eventually([] { return fakeos::LiveNotifications() == 1; }));
  EXPECT_EQ(fakeos::PropertyWrites(), wakeWrites(driver));

  // Sleep requests are answered at once, or the sleep would wait 30 s for the reader.
  fakeos::SendPowerMessage(kIOMessageCanSystemSleep, 41);
  fakeos::SendPowerMessage(kIOMessageSystemWillSleep, 42);
  ASSERT_TRUE(eventually([] { return fakeos::PowerChangesAllowed().size() == 2; }));
  EXPECT_EQ(fakeos::PowerChangesAllowed(), (std::vector<intptr_t>{41, 42}));
  EXPECT_EQ(fakeos::PropertyWrites().size(), 3u) << "nothing is written on the way down";

  fakeos::SetServiceProperty(driver, "SensorPropertyReportingState", int64_t{0});
  fakeos::SetServiceProperty(driver, "SensorPropertyPowerState", int64_t{0});
  fakeos::SendPowerMessage(kIOMessageSystemHasPoweredOn, 0);
  ASSERT_TRUE(eventually([] { return fakeos::PropertyWrites().size() == 6; }));
  EXPECT_EQ(writesFrom(3), wakeWrites(driver));
  // Said once the writes are done, so it may come just after the last one.
  EXPECT_TRUE(eventually([&] { return logs.Has({" INFO ", "woken again after system wake"}); }))
      << logs.Text();
  EXPECT_TRUE(fakeos::HIDDevice(accel).scheduled) << "the device stays open across the sleep";

  Stop();
  ASSERT_TRUE(status_.has_value()) << status_.error().text();
  EXPECT_EQ(writesFrom(6), idleDriverPutBack(driver));
  EXPECT_TRUE(fakeos::HIDDevice(accel).closed);
  EXPECT_EQ(fakeos::LiveNotifications(), 0);
  ExpectBalanced();
}

TEST_F(DarwinHIDTest, SaysOnceWhenReportsStopAndWhenTheyResume) {
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  testutil::LogCapture logs;
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  fakeos::QueueReport(accel, report(1));
  ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 0; }));
  // Passes come and go in real time; only the fake clock's time counts as silence.
  ASSERT_TRUE(passes(2));
  clock_.Advance(std::chrono::milliseconds(4900));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(countLines(logs, "no hid accelerometer reports"), 0u) << logs.Text();

  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return countLines(logs, "no hid accelerometer reports") == 1; }));
  EXPECT_TRUE(logs.Has({" WARN ", "no hid accelerometer reports", "silent_for=5s"})) << logs.Text();
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(countLines(logs, "no hid accelerometer reports"), 1u) << "said once";

  fakeos::QueueReport(accel, report(2));
  ASSERT_TRUE(eventually([&] { return countLines(logs, "reports resumed") == 1; }));
  EXPECT_TRUE(logs.Has({" INFO ", "hid accelerometer reports resumed", "silent_for=8s"}))
      << logs.Text();

  // A wake starts the count again: the sleep is no silence of the sensor's.
  clock_.Advance(std::chrono::seconds(4));
  fakeos::SendPowerMessage(kIOMessageSystemHasPoweredOn, 0);
  ASSERT_TRUE(eventually([&] { return logs.Has({"woken again after system wake"}); }));
  clock_.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(countLines(logs, "no hid accelerometer reports"), 1u) << logs.Text();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return countLines(logs, "no hid accelerometer reports") == 2; }));
  Stop();
  ExpectBalanced();
}

// What the kernel refuses is said, but a refusal met on every look (each second) is
// said once, and again only when its code changes.
TEST_F(DarwinHIDTest, SaysEachRefusalOnceAndAgainWhenItsCodeChanges) {
  auto driver = fakeos::AddService("AppleSPUHIDDriver", {{"ReportInterval", int64_t{10000}}});
  fakeos::SetPropertyWriteResult(driver, kIOReturnNotPermitted);
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  fakeos::SetHIDOpenResult(accel, kIOReturnNotPermitted);
  testutil::LogCapture logs;
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  // Each look ends in a one-second sleep of the reader's.
  auto looks = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const size_t slept = clock_.Sleeps().size();
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(eventually([&] { return clock_.Sleeps().size() > slept; }));
    }
  };
  ASSERT_TRUE(eventually([&] { return clock_.Sleeps().size() == 1; }));
  looks(3);
  EXPECT_EQ(countLines(logs, "SPU driver refused a property"), 3u) << logs.Text();
  for (const char* property :
       {"SensorPropertyReportingState", "SensorPropertyPowerState", "ReportInterval"}) {
    EXPECT_TRUE(
        logs.Has({" WARN ", "hid accelerometer: SPU driver refused a property",
                  std::string("property=") + property, "kIOReturnNotPermitted (0xe00002e2)"}))
        << logs.Text();
  }
  EXPECT_EQ(countLines(logs, "opening the device failed"), 1u) << logs.Text();
  EXPECT_TRUE(logs.Has({" WARN ", "hid accelerometer: opening the device failed",
                        "kIOReturnNotPermitted (0xe00002e2)"}))
      << logs.Text();
  EXPECT_EQ(countLines(logs, "no device could be opened"), 1u) << logs.Text();

  fakeos::SetHIDOpenResult(accel, kIOReturnExclusiveAccess);
  looks(2);
  EXPECT_EQ(countLines(logs, "opening the device failed"), 2u) << logs.Text();
  EXPECT_TRUE(
      logs.Has({" WARN ", "opening the device failed", "kIOReturnExclusiveAccess (0xe00002c5)"}))
      << logs.Text();
  EXPECT_EQ(countLines(logs, "no device could be opened"), 1u) << "the same finding";

  // It opens at last; the drivers woken for it still refuse, as before.
  fakeos::SetHIDOpenResult(accel, 0);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return fakeos::HIDDevice(accel).scheduled; }));
  Stop();
  ASSERT_TRUE(status_.has_value()) << status_.error().text();
  EXPECT_EQ(countLines(logs, "SPU driver refused a property"), 3u) << logs.Text();
  EXPECT_TRUE(fakeos::PropertyWrites().empty());
  ExpectBalanced();
}

// Another reader (a `calibrate` run) puts back on exit what it read at its start, which
// may switch the sensor off under the daemon: when the reports stop, the drivers are
// switched on again, and on stop still put back as they were before the reader began.
TEST_F(DarwinHIDTest, WakesTheDriversAgainWhenReportsStop) {
  auto driver = idleDriver();
  auto accel = fakeos::AddService("AppleSPUHIDDevice", accelProps());
  testutil::LogCapture logs;
  HIDAccelerometer reader(fw_.get(), clock_);
  Start(reader);
  ASSERT_TRUE(eventually([&] { return fakeos::HIDDevice(accel).scheduled; }));
  fakeos::QueueReport(accel, report(1));
  ASSERT_TRUE(eventually([] { return fakeos::PendingReports() == 0; }));
  ASSERT_TRUE(passes(2));  // the report is counted after its pass
  EXPECT_EQ(fakeos::PropertyWrites(), wakeWrites(driver));

  fakeos::SetServiceProperty(driver, "SensorPropertyReportingState", int64_t{0});
  fakeos::SetServiceProperty(driver, "SensorPropertyPowerState", int64_t{0});
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([] { return fakeos::PropertyWrites().size() == 6; })) << logs.Text();
  EXPECT_EQ(writesFrom(3), wakeWrites(driver));
  EXPECT_TRUE(logs.Has({" WARN ", "no hid accelerometer reports", "silent_for=5s"})) << logs.Text();
  EXPECT_TRUE(eventually([&] { return logs.Has({" INFO ", "woken again after the silence"}); }))
      << logs.Text();

  Stop();
  ASSERT_TRUE(status_.has_value()) << status_.error().text();
  EXPECT_EQ(writesFrom(6), idleDriverPutBack(driver));
  ExpectBalanced();
}

}  // namespace
}  // namespace platform::darwin
