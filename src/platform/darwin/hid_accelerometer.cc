#include "platform/darwin/hid_accelerometer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "platform/darwin/cf_util.h"
#include "platform/darwin/system_power.h"
#include "platform/sensor/callback_state.h"

namespace platform::darwin {
namespace {

constexpr int64_t kAccelUsagePage = 0xFF00;
constexpr int64_t kAccelUsage = 3;
constexpr CFIndex kReportBufferSize = 4096;
// CFRunLoopStop ends only a pass in progress; a stop that lands between two passes is
// lost, so the length of a pass bounds how late the reader notices such a stop.
constexpr CFTimeInterval kPassSeconds = 0.1;
// How long an open device may send nothing before the reader says so.
constexpr base::Duration kSilenceLimit = std::chrono::seconds(5);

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
// so they are never freed; the list is deliberately never destroyed either. A device
// opened after a removal gets a new one.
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

// The services of one class, in the order matching lists them. `fn` returns whether it
// keeps the service's reference; the others are released after it. Fails like
// IOServiceGetMatchingServices.
template <class F>
base::Status forEachService(const Frameworks& fw, const char* className, F&& fn) {
  io_iterator_t it = 0;
  kern_return_t kr = fw.io.IOServiceGetMatchingServices(kIOMainPortDefault,
                                                        fw.io.IOServiceMatching(className), &it);
  if (kr != KERN_SUCCESS)
    return base::Fail(fmt::format("IOServiceGetMatchingServices returned {}", kr));
  while (io_object_t svc = fw.io.IOIteratorNext(it)) {
    if (!fn(svc)) fw.io.IOObjectRelease(svc);
  }
  fw.io.IOObjectRelease(it);
  return {};
}

// 0 when it cannot be had; the kernel gives out no such ID.
uint64_t entryIDOf(const Frameworks& fw, io_registry_entry_t entry) {
  uint64_t id = 0;
  if (fw.io.IORegistryEntryGetRegistryEntryID(entry, &id) != KERN_SUCCESS) return 0;
  return id;
}

constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BD);

// The kernel may refuse the write: IOUserClient.cpp (~4073-4114) answers a property a
// client may not set with kIOReturnNotPermitted.
IOReturn setInt32(const Frameworks& fw, io_registry_entry_t entry, const char* name,
                  int32_t value) {
  CFRef key = cfStr(fw, name);
  CFRef num = cfNum32(fw, value);
  if (!key || !num) return kIOReturnNoMemory;
  return fw.io.IORegistryEntrySetCFProperty(entry, key.get<CFStringRef>(), num.get());
}

std::optional<int32_t> int32Prop(const Frameworks& fw, io_registry_entry_t entry,
                                 const char* name) {
  std::optional<int64_t> v = propInt(fw, entry, name);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::optional<AccelDevice> openDevice(const Frameworks& fw, io_object_t svc, uint64_t entryID,
                                      CFRunLoopRef runLoop, IOHIDCallback onRemoved, void* context,
                                      FailureNotes& refusals) {
  IOHIDDeviceRef dev = fw.io.IOHIDDeviceCreate(fw.cf.kCFAllocatorDefault, svc);
  if (dev == nullptr) return std::nullopt;
  // IOHIDLibUserClient.cpp (~412-455) refuses to open a protected device for a client
  // without the entitlement, and a device another client holds exclusively.
  const IOReturn opened = fw.io.IOHIDDeviceOpen(dev, 0);
  refusals.Note("hid accelerometer: opening the device failed", entryID, "", opened);
  if (opened != KERN_SUCCESS) {
    fw.cf.CFRelease(dev);
    return std::nullopt;
  }
  fw.io.IOHIDDeviceRegisterInputReportWithTimeStampCallback(
      dev, newReportBuffer(), kReportBufferSize, &sensor::accelCallback, nullptr);
  fw.io.IOHIDDeviceRegisterRemovalCallback(dev, onRemoved, context);
  fw.io.IOHIDDeviceScheduleWithRunLoop(dev, runLoop, fw.cf.kCFRunLoopDefaultMode);
  return AccelDevice{dev, entryID};
}

// One Run's device, and what it watches on the run loop's thread between passes.
class reading {
 public:
  reading(const Frameworks& fw, CFRunLoopRef loop, base::Clock& clock, SPUDrivers& drivers)
      : fw_(fw), loop_(loop), clock_(clock), drivers_(drivers) {}
  ~reading() { Close(); }
  reading(const reading&) = delete;
  reading& operator=(const reading&) = delete;

  // The first opening, at start.
  base::Status Open() {
    auto opened = openFirstAccelerometer(fw_, loop_, &onRemoved, this, refusals_);
    if (!opened) return std::unexpected(opened.error());
    dev_ = *opened;
    if (dev_) startCounting();
    return {};
  }
  void Close() {
    if (!dev_) return;
    closeAccelerometer(fw_, loop_, dev_->ref);
    dev_.reset();
  }
  bool HasDevice() const { return dev_.has_value(); }
  // Called from inside a pass, on a system wake.
  void PoweredOn() { wokeUp_ = true; }

  // What the last pass brought: a removal, a wake; and whether reports still come.
  void AfterPass() {
    if (removed_) {
      removed_ = false;
      base::log::Info("hid accelerometer removed", {{"entry_id", dev_->entryID}});
      Close();
    }
    if (!dev_) reopen();
    if (wokeUp_) {
      wokeUp_ = false;
      if (auto st = drivers_.Wake(); !st) {
        base::log::Warn("hid accelerometer: waking SPU drivers after system wake failed",
                        {{"error", st.error()}});
      } else {
        base::log::Info("hid accelerometer: SPU drivers woken again after system wake");
      }
      if (dev_) lastReport_ = clock_.SteadyNow();
    }
    watchSilence();
  }

 private:
  static void onRemoved(void* context, IOReturn, void* sender) {
    auto* r = static_cast<reading*>(context);
    if (r->dev_ && sender == r->dev_->ref) r->removed_ = true;
  }

  // Each second while none is open; what it finds is said when it changes.
  void reopen() {
    auto opened = openFirstAccelerometer(fw_, loop_, &onRemoved, this, refusals_);
    if (!opened || !*opened) {
      std::string found = opened ? "" : opened.error().text();
      if (lastLook_ && *lastLook_ == found) return;
      if (!opened) {
        base::log::Warn("hid accelerometer: looking for a device failed",
                        {{"error", opened.error()}});
      } else {
        base::log::Info("hid accelerometer: no device could be opened, looking every second");
      }
      lastLook_ = std::move(found);
      return;
    }
    lastLook_.reset();
    dev_ = *opened;
    base::log::Info("hid accelerometer opened", {{"entry_id", dev_->entryID}});
    // A device that came back may sit behind a driver that came back with it.
    if (auto st = drivers_.Wake(); !st) {
      base::log::Warn("hid accelerometer: waking SPU drivers failed", {{"error", st.error()}});
    }
    startCounting();
  }

  void startCounting() {
    seenReports_ = sensor::CurrentReportRate().reports;
    lastReport_ = clock_.SteadyNow();
  }

  void watchSilence() {
    if (!dev_) return;
    const uint64_t reports = sensor::CurrentReportRate().reports;
    const auto now = clock_.SteadyNow();
    const auto silent = std::chrono::duration_cast<base::Duration>(now - lastReport_);
    if (reports != seenReports_) {
      seenReports_ = reports;
      if (warned_) {
        warned_ = false;
        base::log::Info("hid accelerometer reports resumed", {{"silent_for", silent}});
      }
      lastReport_ = now;
      return;
    }
    if (!warned_ && silent >= kSilenceLimit) {
      warned_ = true;
      base::log::Warn("no hid accelerometer reports", {{"silent_for", silent}});
      // Another reader's exit may have put the drivers back to what it found.
      if (auto st = drivers_.Wake(); !st) {
        base::log::Warn("hid accelerometer: waking SPU drivers after the silence failed",
                        {{"error", st.error()}});
      } else {
        base::log::Info("hid accelerometer: SPU drivers woken again after the silence");
      }
    }
  }

  const Frameworks& fw_;
  CFRunLoopRef loop_;
  base::Clock& clock_;
  SPUDrivers& drivers_;
  std::optional<AccelDevice> dev_;
  // Set by callbacks inside a pass, on this same thread, and handled after it.
  bool removed_ = false;
  bool wokeUp_ = false;
  FailureNotes refusals_;
  // What the last look for a device found while none was open: "" none could be
  // opened, else the error; nullopt before the first look or after an opening.
  std::optional<std::string> lastLook_;
  uint64_t seenReports_ = 0;
  std::chrono::steady_clock::time_point lastReport_;
  bool warned_ = false;
};

}  // namespace

void FailureNotes::Note(std::string_view what, uint64_t id, std::string_view property, IOReturn r) {
  const std::string key = fmt::format("{}\n{}\n{}", what, id, property);
  auto it = last_.find(key);
  const IOReturn before = it == last_.end() ? KERN_SUCCESS : it->second;
  if (r == before) return;
  if (r == KERN_SUCCESS) {
    last_.erase(it);
    return;
  }
  last_[key] = r;
  const std::string code = ioReturnName(r);
  std::vector<base::log::Attr> attrs{{"entry_id", id}};
  if (!property.empty()) attrs.push_back({"property", property});
  attrs.push_back({"error", code});
  base::log::Write(base::log::Level::kWarn, what, attrs);
}

SPUDrivers::~SPUDrivers() {
  for (const driver& d : drivers_) fw_.io.IOObjectRelease(d.service);
}

base::Status SPUDrivers::Wake() {
  if (auto m = missingFor(
          fw_, {"IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext",
                "IOObjectRelease", "IORegistryEntrySetCFProperty",
                "IORegistryEntryCreateCFProperty", "IORegistryEntryGetRegistryEntryID"})) {
    return notAvailable(*m);
  }
  return forEachService(fw_, "AppleSPUHIDDriver", [&](io_object_t svc) {
    const uint64_t id = entryIDOf(fw_, svc);
    // While a handle is held, the kernel gives the same object the same handle.
    const bool known = std::any_of(drivers_.begin(), drivers_.end(), [&](const driver& d) {
      return id != 0 ? d.entryID == id : d.service == svc;
    });
    driver d{svc, id, {}};
    if (!known) {
      for (size_t i = 0; i < kWakeProperties.size(); ++i) {
        d.before[i] = int32Prop(fw_, svc, kWakeProperties[i].name);
      }
      drivers_.push_back(d);
    }
    for (size_t i = 0; i < kWakeProperties.size(); ++i) set(d, i, kWakeProperties[i].value);
    return !known;
  });
}

void SPUDrivers::Restore() {
  for (const driver& d : drivers_) {
    for (size_t i = kWakeProperties.size(); i-- > 0;) {
      if (d.before[i]) set(d, i, *d.before[i]);
    }
  }
}

void SPUDrivers::set(const driver& d, size_t property, int32_t value) {
  const char* name = kWakeProperties[property].name;
  refusals_.Note("hid accelerometer: SPU driver refused a property",
                 d.entryID != 0 ? d.entryID : d.service, name,
                 setInt32(fw_, d.service, name, value));
}

base::Result<std::optional<AccelDevice>> openFirstAccelerometer(const Frameworks& fw,
                                                                CFRunLoopRef runLoop,
                                                                IOHIDCallback onRemoved,
                                                                void* context,
                                                                FailureNotes& refusals) {
  if (auto m = missingFor(
          fw, {"IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext",
               "IOObjectRelease", "IORegistryEntryCreateCFProperty",
               "IORegistryEntryGetRegistryEntryID", "IOHIDDeviceCreate", "IOHIDDeviceOpen",
               "IOHIDDeviceClose", "IOHIDDeviceRegisterInputReportWithTimeStampCallback",
               "IOHIDDeviceRegisterRemovalCallback", "IOHIDDeviceScheduleWithRunLoop",
               "IOHIDDeviceUnscheduleFromRunLoop", "kCFRunLoopDefaultMode"})) {
    return std::unexpected(base::Error(*m + " is not available"));
  }
  if (fw.cf.kCFRunLoopDefaultMode == nullptr) {
    return std::unexpected(base::Error("kCFRunLoopDefaultMode is not available"));
  }
  struct candidate {
    uint64_t entryID;
    size_t listed;
    io_object_t svc;
  };
  std::vector<candidate> found;
  auto scan = forEachService(fw, "AppleSPUHIDDevice", [&](io_object_t svc) {
    if (propInt(fw, svc, "PrimaryUsagePage").value_or(0) != kAccelUsagePage ||
        propInt(fw, svc, "PrimaryUsage").value_or(0) != kAccelUsage) {
      return false;
    }
    const uint64_t id = entryIDOf(fw, svc);
    found.push_back({id != 0 ? id : std::numeric_limits<uint64_t>::max(), found.size(), svc});
    return true;
  });
  if (!scan) return std::unexpected(scan.error());
  // IDs are unique; those that could not be read go last, in the order listed.
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    return std::tie(a.entryID, a.listed) < std::tie(b.entryID, b.listed);
  });
  std::optional<AccelDevice> chosen;
  for (const candidate& c : found) {
    if (!chosen) {
      chosen = openDevice(fw, c.svc, c.entryID, runLoop, onRemoved, context, refusals);
    }
    fw.io.IOObjectRelease(c.svc);
  }
  return chosen;
}

void closeAccelerometer(const Frameworks& fw, CFRunLoopRef runLoop, IOHIDDeviceRef dev) {
  fw.io.IOHIDDeviceUnscheduleFromRunLoop(dev, runLoop, fw.cf.kCFRunLoopDefaultMode);
  fw.io.IOHIDDeviceClose(dev, 0);
  fw.cf.CFRelease(dev);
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
  SPUDrivers drivers(fw);
  if (auto st = drivers.Wake(); !st) return base::Wrapped("waking SPU drivers", st.error());
  if (auto m = missingFor(fw, {"CFRunLoopGetCurrent", "CFRunLoopRunInMode", "CFRunLoopStop"})) {
    drivers.Restore();
    return base::Wrapped("registering HID devices", base::Error(*m + " is not available"));
  }

  CFRunLoopRef runLoop = fw.cf.CFRunLoopGetCurrent();
  reading r(fw, runLoop, clock_, drivers);
  if (auto st = r.Open(); !st) {
    drivers.Restore();
    return base::Wrapped("registering HID devices", st.error());
  }
  base::log::Debug("hid accelerometer running", {{"devices", r.HasDevice() ? 1 : 0}});

  {
    // A second registration beside the lid watch's: that one lives on another thread's
    // run loop, and this one's wakes must reach this loop.
    auto power = SystemPowerWatch::Start(fw, runLoop, fw.cf.kCFRunLoopDefaultMode,
                                         {.poweredOn = [&r] { r.PoweredOn(); }});
    if (!power) {
      base::log::Warn(
          "hid accelerometer: no wake notifications, the sensor is not woken "
          "again after a sleep");
    }
    // Ends the pass in progress at once; a stop between two passes is noticed when the
    // next pass ends.
    std::stop_callback wake(stop, [&] { fw.cf.CFRunLoopStop(runLoop); });
    uint32_t loggedRatio = 0;
    while (!stop.stop_requested()) {
      // With no device open there is nothing to wait for but power messages: a pass
      // handles those pending and returns.
      const bool open = r.HasDevice();
      const CFRunLoopRunResult result =
          fw.cf.CFRunLoopRunInMode(fw.cf.kCFRunLoopDefaultMode, open ? kPassSeconds : 0, false);
      r.AfterPass();
      if (!r.HasDevice() || result == kCFRunLoopRunFinished) {
        clock_.Sleep(std::chrono::seconds(1), stop);
      }
      logReportRate(loggedRatio);
    }
  }

  drivers.Restore();
  r.Close();
  return {};
}

}  // namespace platform::darwin
