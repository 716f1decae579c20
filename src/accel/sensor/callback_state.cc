#include "accel/sensor/callback_state.h"

#include <mutex>
#include <span>
#include <utility>

#include "accel/sensor/imu_report.h"

namespace sensor {
namespace {

constexpr uint32_t kKeepOneIn = 8;

struct callbackState {
  std::shared_ptr<RingWriter> accelRing;
  uint32_t accelDec = 0;
};

// Reports arrive on the reader's run-loop thread while a new Run may install a new
// state from another; the lock covers the swap, the counter and the write.
std::mutex stateMu;
callbackState state;

}  // namespace

void InstallCallbackState(std::shared_ptr<RingWriter> accelRing) {
  std::shared_ptr<RingWriter> old;
  {
    std::lock_guard lock(stateMu);
    old = std::exchange(state.accelRing, std::move(accelRing));
    state.accelDec = 0;
  }
  // `old` is released here, outside the lock.
}

void accelCallback(void*, int32_t, void*, int, uint32_t, uint8_t* report,
                   long reportLength) noexcept {
  if (report == nullptr || reportLength != static_cast<long>(IMUReportSize)) return;
  try {
    std::lock_guard lock(stateMu);
    if (!state.accelRing) return;
    if (++state.accelDec < kKeepOneIn) return;
    state.accelDec = 0;
    IMUReading r = ParseIMUReport(std::span<const uint8_t, IMUReportSize>(report, IMUReportSize));
    state.accelRing->Write(r.X, r.Y, r.Z);
  } catch (...) {
    // Only a lock can throw here (std::system_error); the report is lost, not the process.
  }
}

}  // namespace sensor
