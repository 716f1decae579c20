/*
 * Runs the USB trigger against a scripted host, from the raw device records up to the events and
 * log lines it produces. The small tests cover the steps in between: a record becomes a
 * usbDeviceID, its key names the kind of device, and a set holds one entry per key. The USBTrigger
 * tests then play one device list at the start and one per poll, and compare the events with the
 * differences between successive lists. FakeClock supplies the times, so the timestamps can be
 * checked exactly.
 */
#include "core/trigger_usb.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "support/fake_host.h"
#include "support/test_util.h"
#include "support/trigger_runner.h"

namespace core {
namespace {

using std::chrono::seconds;

// The name must fit in the record's name field, since memcpy is given the length of the name and
// checks no bound.
platform::usb_device_info Device(int32_t vendor, int32_t product, std::string_view name) {
  platform::usb_device_info d;
  d.vendor_id = vendor;
  d.product_id = product;
  std::memcpy(d.name, name.data(), name.size());
  return d;
}

// A listing that plays one device list per call and then repeats the last.
class ListingSequence {
 public:
  explicit ListingSequence(std::vector<std::vector<platform::usb_device_info>> lists)
      : lists_(std::move(lists)) {}
  int operator()(platform::usb_device_info* out, int capacity) {
    std::lock_guard lock(mu_);
    // The index stops at the last list: with three lists, calls 0, 1, 2, 3 play lists 0, 1, 2, 2.
    // There must be at least one list, because size() - 1 wraps around on an empty vector.
    const auto& list = lists_[std::min(calls_++, lists_.size() - 1)];
    // Honours the capacity as a real listing must, so a long list is cut short and never written
    // past the caller's buffer.
    int n = std::min(capacity, static_cast<int>(list.size()));
    std::copy_n(list.begin(), n, out);
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<platform::usb_device_info>> lists_;
  size_t calls_ = 0;
};

TEST(USBDeviceID, KeyIsLowerCaseHexAtLeastFourDigitsEach) {
  EXPECT_EQ((usbDeviceID{1, 2, ""}).key(), "0001:0002");
  EXPECT_EQ((usbDeviceID{0x05AC, 0x8104, ""}).key(), "05ac:8104");
  // Four digits are a minimum, not a width to cut to: 0x12345 keeps all five, so it cannot collide
  // with 0x2345.
  EXPECT_EQ((usbDeviceID{0x12345, 0xabcd, ""}).key(), "12345:abcd");
}

// One listUSB on a host whose listing is `list`.
std::vector<usbDeviceID> listWith(std::function<int(platform::usb_device_info*, int)> list) {
  testutil::FakeHost host;
  host.USBAnswer = std::move(list);
  return listUSB(host);
}

TEST(ListUSB, AsksForSixtyFourAndKeepsNamesWithinTheirField) {
  int asked = 0;
  auto many = [&](platform::usb_device_info* out, int capacity) {
    asked = capacity;
    // Vendor ids run from 0x1000 to 0x1000 + 63 = 0x103f, which lets the first and last keys below
    // show that order and ends are kept.
    for (int i = 0; i < capacity; ++i) out[i] = Device(0x1000 + i, 1, "dev");
    // The last record's name fills its whole field with no NUL.
    std::memset(out[capacity - 1].name, 'x', sizeof out[capacity - 1].name);
    return capacity;
  };
  std::vector<usbDeviceID> list = listWith(many);
  EXPECT_EQ(asked, 64);
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front().key(), "1000:0001");
  EXPECT_EQ(list.back().key(), "103f:0001");
  // With no NUL to stop at, the name has to end at the field's 256 bytes and not run on into the
  // memory behind it.
  EXPECT_EQ(list.back().Name, std::string(256, 'x'));

  // Counts outside 0..capacity from a faulty listing are held to it.
  EXPECT_EQ(listWith([&](platform::usb_device_info* out, int capacity) {
              many(out, capacity);
              return capacity + 10;
            }).size(),
            64u);
  // A negative count is treated as no devices, so callers of listUSB cannot tell a failed listing
  // from an empty one.
  EXPECT_TRUE(listWith([](platform::usb_device_info*, int) { return -1; }).empty());
}

TEST(MakeUSBSet, IdenticalDevicesShareOneEntryAndTheLaterWins) {
  // The key leaves the name out, so "first" and "second" fall on the same entry although their
  // names differ.
  auto set = makeUSBSet({{1, 2, "first"}, {3, 4, "other"}, {1, 2, "second"}});
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.at("0001:0002").Name, "second");
  EXPECT_EQ(set.at("0003:0004").Name, "other");
}

TEST(USBTrigger, ReportsChangesOfKindsNotKnown) {
  testutil::LogCapture logs;
  base::FakeClock clock;
  const TimePoint t0 = clock.Now();
  const auto kbd = Device(0x05ac, 0x0250, "Keyboard");
  const auto stick = Device(0x0781, 0x5581, "Ultra");
  const auto stick2 = Device(0x0781, 0x5581, "Ultra (2)");
  const auto drive = Device(0x1058, 0x25a2, "Drive");
  const auto known = Device(0x046d, 0xc52b, "Receiver");
  const auto nameless = Device(1, 2, "");
  auto listing =
      std::make_shared<ListingSequence>(std::vector<std::vector<platform::usb_device_info>>{
          {kbd, stick, stick2},  // start: three listed, two kinds
          {kbd, stick},          // 1: one of two identical sticks removed: nothing
          {drive},               // 2: drive in; keyboard and stick out, after it
          {drive, known},        // 3: a known kind attached: nothing
          {},                    // 4: drive out; the known kind's removal is not reported
          {nameless},            // 5: a device without a product name
      });
  std::atomic<int> known_calls = 0;
  testutil::FakeHost host;
  // The sequence holds a mutex and cannot be copied, so the lambda shares it through a pointer; a
  // std::function needs a copyable target.
  host.USBAnswer = [listing](platform::usb_device_info* d, int n) { return (*listing)(d, n); };
  USBTrigger trigger(
      host,
      [&known_calls] {
        ++known_calls;
        return std::set<std::string>{"046d:c52b"};
      },
      clock);
  EXPECT_EQ(trigger.Name(), "usb");

  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  // Start uses up the first list, so poll i sees the list marked i above.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(run.Poll()) << "poll " << i;
  auto status = run.Stop();
  ASSERT_TRUE(status.has_value() && status->has_value());
  // Five calls for five polls also means that taking the starting list does not ask for the known
  // kinds.
  EXPECT_EQ(known_calls, 5);  // asked anew on every poll

  struct Want {
    int poll;
    std::string type, severity, name, vendor, product;
  };
  // Order matters here: in poll 2 the connection comes first, then the disconnections by key, 05ac
  // before 0781. The stick leaves as "Ultra" because poll 1 replaced the starting entry, "Ultra
  // (2)", without an event; names are refreshed even when no kind changes.
  const std::vector<Want> want = {
      {2, "usb_connect", "moderate", "Drive", "1058", "25a2"},
      {2, "usb_disconnect", "low", "Keyboard", "05ac", "0250"},
      {2, "usb_disconnect", "low", "Ultra", "0781", "5581"},  // the name last seen
      {4, "usb_disconnect", "low", "Drive", "1058", "25a2"},
      {5, "usb_connect", "moderate", "", "0001", "0002"},
  };
  std::vector<Event> events = run.Events();
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Type, want[i].type);
    EXPECT_EQ(events[i].Severity, want[i].severity);
    EXPECT_EQ(events[i].Amplitude, 0);
    // Polls are two seconds apart on the fake clock, so the event of poll 4 is stamped t0 + 8 s.
    EXPECT_EQ(testutil::SinceEpoch(events[i].Timestamp),
              testutil::SinceEpoch(t0 + seconds(2 * want[i].poll)));
    EXPECT_EQ(events[i].Details,
              (std::map<std::string, std::string>{{"device_name", want[i].name},
                                                  {"vendor_id", want[i].vendor},
                                                  {"product_id", want[i].product}}));
  }
  // The starting count is of devices listed, three, not of the two kinds they make. The known
  // receiver leaves no line when it comes or goes, and an empty name is written as a quoted empty
  // string.
  EXPECT_EQ(testutil::LogRecords(logs),
            (std::vector<std::string>{
                "INFO usb trigger started devices=3",
                "INFO usb device connected name=Drive key=1058:25a2",
                "INFO usb device disconnected name=Keyboard key=05ac:0250",
                "INFO usb device disconnected name=Ultra key=0781:5581",
                "INFO usb device disconnected name=Drive key=1058:25a2",
                "INFO usb device connected name=\"\" key=0001:0002",
            }));
}

TEST(USBTrigger, KnownAtStartOrRemovedIsNeverReportedAndAFailedListingIsARemoval) {
  base::FakeClock clock;
  const auto known = Device(0x046d, 0xc52b, "Receiver");
  const auto stick = Device(0x0781, 0x5581, "Ultra");
  // The empty middle list stands for the failed listing, which listUSB reports the same way. The
  // stick therefore goes at poll 1 and returns at poll 2, while the known receiver makes the same
  // moves unreported.
  auto listing = std::make_shared<ListingSequence>(
      std::vector<std::vector<platform::usb_device_info>>{{known, stick}, {}, {known, stick}});
  testutil::FakeHost host;
  host.USBAnswer = [listing](platform::usb_device_info* d, int n) { return (*listing)(d, n); };
  USBTrigger trigger(host, [] { return std::set<std::string>{"046d:c52b"}; }, clock);
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  ASSERT_TRUE(run.Poll());
  ASSERT_TRUE(run.Poll());
  run.Stop();
  std::vector<Event> events = run.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "usb_disconnect");
  EXPECT_EQ(events[1].Type, "usb_connect");
  for (const auto& e : events) EXPECT_EQ(e.Details->at("device_name"), "Ultra");
}

TEST(USBTrigger, WithoutAKnownDevicesFunctionEverythingCounts) {
  base::FakeClock clock;
  auto listing = std::make_shared<ListingSequence>(
      std::vector<std::vector<platform::usb_device_info>>{{}, {Device(0x046d, 0xc52b, "R")}});
  testutil::FakeHost host;
  host.USBAnswer = [listing](platform::usb_device_info* d, int n) { return (*listing)(d, n); };
  // A null function must act as an empty set of known kinds, not be called. The receiver's key,
  // 046d:c52b, is the one the other tests silence, so its event here shows that nothing is
  // filtered by default.
  USBTrigger trigger(host, nullptr, clock);
  EXPECT_TRUE(trigger.knownDevices().empty());
  testutil::TriggerRunner run(clock);
  run.Start(trigger);
  ASSERT_TRUE(run.Poll());
  run.Stop();
  ASSERT_EQ(run.Events().size(), 1u);
  EXPECT_EQ(run.Events()[0].Type, "usb_connect");
}

}  // namespace
}  // namespace core
