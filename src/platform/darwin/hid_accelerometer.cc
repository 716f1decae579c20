#include "platform/darwin/hid_accelerometer.h"

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "accel/sensor/callback_state.h"
#include "base/log.h"
#include "platform/darwin/cf_util.h"

namespace platform::darwin {
namespace {

constexpr int64_t kAccelUsagePage = 0xFF00;
constexpr int64_t kAccelUsage = 3;
constexpr CFIndex kReportBufferSize = 4096;
// CFRunLoopStop ends only a pass in progress; a stop that lands between two passes is
// lost, so the length of a pass bounds how late the reader notices such a stop.
constexpr CFTimeInterval kPassSeconds = 0.1;

struct driverProperty {
  const char* name;
  int32_t value;
};
constexpr std::array<driverProperty, 3> kWakeProperties = {{
    {"SensorPropertyReportingState", 1},
    {"SensorPropertyPowerState", 1},
    {"ReportInterval", 1000},
}};

// The system writes reports into these buffers for as long as a device is scheduled,
// so they are never freed; the list is deliberately never destroyed either.
uint8_t* newReportBuffer() {
  static std::mutex mu;
  static auto* buffers = new std::vector<std::unique_ptr<uint8_t[]>>();
  std::lock_guard lock(mu);
  buffers->push_back(std::make_unique<uint8_t[]>(kReportBufferSize));
  return buffers->back().get();
}

// The unit of report timestamps. Every Mac with this sensor is an Apple-silicon one,
// whose clock ticks at 24 MHz: that is the answer when the system's cannot be had.
sensor::TickUnit tickUnit(const Frameworks* fw) {
  MachTimebaseInfo info{};
  if (fw != nullptr && fw->io.mach_timebase_info != nullptr &&
      fw->io.mach_timebase_info(&info) == KERN_SUCCESS && info.numer != 0 && info.denom != 0) {
    return {info.numer, info.denom};
  }
  return {125, 3};
}

// Says once, and again whenever the kept ratio changes, what report rate the sensor
// delivers and how many reports of it the ring gets.
void logReportRate(uint32_t& logged) {
  sensor::ReportRate r = sensor::CurrentReportRate();
  if (r.hz == 0 || r.keepOneIn == logged) return;
  logged = r.keepOneIn;
  base::log::Debug("hid accelerometer report rate",
                   {{"hz", std::round(r.hz)}, {"keep_one_in", r.keepOneIn}});
}

base::Status notAvailable(const std::string& name) {
  return base::Fail(name + " is not available");
}

// The services of one class, iterated in registry order and each released after use.
// Fails like IOServiceGetMatchingServices.
template <class F>
base::Status forEachService(const Frameworks& fw, const char* className, F&& fn) {
  io_iterator_t it = 0;
  kern_return_t kr = fw.io.IOServiceGetMatchingServices(kIOMainPortDefault,
                                                        fw.io.IOServiceMatching(className), &it);
  if (kr != KERN_SUCCESS)
    return base::Fail(fmt::format("IOServiceGetMatchingServices returned {}", kr));
  while (io_object_t svc = fw.io.IOIteratorNext(it)) {
    fn(svc);
    fw.io.IOObjectRelease(svc);
  }
  fw.io.IOObjectRelease(it);
  return {};
}

}  // namespace

base::Status wakeSPUDrivers(const Frameworks& fw) {
  if (auto m =
          missingFor(fw, {"IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext",
                          "IOObjectRelease", "IORegistryEntrySetCFProperty"})) {
    return notAvailable(*m);
  }
  return forEachService(fw, "AppleSPUHIDDriver", [&](io_object_t svc) {
    for (const driverProperty& p : kWakeProperties) {
      CFRef key = cfStr(fw, p.name);
      CFRef num = cfNum32(fw, p.value);
      if (!key || !num) continue;
      // A driver that refuses a property is left as it is.
      (void)fw.io.IORegistryEntrySetCFProperty(svc, key.get<CFStringRef>(), num.get());
    }
  });
}

base::Status registerHIDDevices(const Frameworks& fw, CFRunLoopRef runLoop,
                                std::vector<IOHIDDeviceRef>& opened) {
  if (auto m =
          missingFor(fw, {"IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext",
                          "IOObjectRelease", "IORegistryEntryCreateCFProperty", "IOHIDDeviceCreate",
                          "IOHIDDeviceOpen", "IOHIDDeviceClose",
                          "IOHIDDeviceRegisterInputReportWithTimeStampCallback",
                          "IOHIDDeviceScheduleWithRunLoop", "IOHIDDeviceUnscheduleFromRunLoop",
                          "kCFRunLoopDefaultMode"})) {
    return notAvailable(*m);
  }
  CFStringRef mode = fw.cf.kCFRunLoopDefaultMode;
  if (mode == nullptr) return notAvailable("kCFRunLoopDefaultMode");
  return forEachService(fw, "AppleSPUHIDDevice", [&](io_object_t svc) {
    if (propInt(fw, svc, "PrimaryUsagePage").value_or(0) != kAccelUsagePage ||
        propInt(fw, svc, "PrimaryUsage").value_or(0) != kAccelUsage) {
      return;
    }
    IOHIDDeviceRef dev = fw.io.IOHIDDeviceCreate(fw.cf.kCFAllocatorDefault, svc);
    if (dev == nullptr) return;
    if (fw.io.IOHIDDeviceOpen(dev, 0) != KERN_SUCCESS) {
      fw.cf.CFRelease(dev);
      return;
    }
    fw.io.IOHIDDeviceRegisterInputReportWithTimeStampCallback(
        dev, newReportBuffer(), kReportBufferSize, &sensor::accelCallback, nullptr);
    fw.io.IOHIDDeviceScheduleWithRunLoop(dev, runLoop, mode);
    opened.push_back(dev);
  });
}

HIDAccelerometer::HIDAccelerometer(const Frameworks* fw, base::Clock& clock)
    : fw_(fw), clock_(clock) {}

void HIDAccelerometer::Detach() { writer_->Detach(); }

base::Status HIDAccelerometer::Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                                   sensor::BatchSignal* batches) {
  writer_->Attach(ring, restarts, batches);
  sensor::InstallCallbackState(writer_, tickUnit(fw_));
  if (fw_ == nullptr)
    return base::Wrapped("waking SPU drivers", base::Error("IOKit is not available"));
  const Frameworks& fw = *fw_;
  if (auto st = wakeSPUDrivers(fw); !st) return base::Wrapped("waking SPU drivers", st.error());
  if (auto m = missingFor(fw, {"CFRunLoopGetCurrent", "CFRunLoopRunInMode", "CFRunLoopStop"})) {
    return base::Wrapped("registering HID devices", base::Error(*m + " is not available"));
  }

  CFRunLoopRef runLoop = fw.cf.CFRunLoopGetCurrent();
  std::vector<IOHIDDeviceRef> opened;
  if (auto st = registerHIDDevices(fw, runLoop, opened); !st) {
    return base::Wrapped("registering HID devices", st.error());
  }
  base::log::Debug("hid accelerometer running", {{"devices", opened.size()}});

  {
    // Ends the pass in progress at once; a stop between two passes is noticed when the
    // next pass ends.
    std::stop_callback wake(stop, [&] { fw.cf.CFRunLoopStop(runLoop); });
    uint32_t loggedRatio = 0;
    while (!stop.stop_requested()) {
      if (fw.cf.CFRunLoopRunInMode(fw.cf.kCFRunLoopDefaultMode, kPassSeconds, false) ==
          kCFRunLoopRunFinished) {
        // Nothing is scheduled (no sensor): the pass returned at once.
        clock_.Sleep(std::chrono::seconds(1), stop);
      }
      logReportRate(loggedRatio);
    }
  }

  for (IOHIDDeviceRef dev : opened) {
    fw.io.IOHIDDeviceUnscheduleFromRunLoop(dev, runLoop, fw.cf.kCFRunLoopDefaultMode);
    fw.io.IOHIDDeviceClose(dev, 0);
    fw.cf.CFRelease(dev);
  }
  return {};
}

}  // namespace platform::darwin
