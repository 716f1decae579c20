#include "platform/linux/iio_accelerometer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

constexpr double kStandardGravity = 9.80665;
constexpr std::array<const char*, 3> kAxes = {"x", "y", "z"};

struct iioDevice {
  std::string dir;
  std::array<std::string, 3> rawPaths;
  std::array<double, 3> scales{1, 1, 1};
  double offset = 0;
};

// The whole of a small sysfs attribute; nullopt when it cannot be read.
std::optional<std::string> readAttr(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

std::optional<double> readNumber(const std::string& path) {
  std::optional<std::string> text = readAttr(path);
  if (!text) return std::nullopt;
  return base::ParseDecimal(trim(*text));
}

bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<iioDevice> findDevice() {
  std::string root = SysPath("/sys/bus/iio/devices");
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("iio:device")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    iioDevice dev;
    dev.dir = root + "/" + name;
    bool complete = true;
    for (size_t a = 0; a < kAxes.size(); ++a) {
      dev.rawPaths[a] = dev.dir + "/in_accel_" + kAxes[a] + "_raw";
      complete = complete && isFile(dev.rawPaths[a]);
    }
    if (!complete) continue;
    std::optional<double> shared = readNumber(dev.dir + "/in_accel_scale");
    for (size_t a = 0; a < kAxes.size(); ++a) {
      std::optional<double> own =
          shared ? shared : readNumber(dev.dir + "/in_accel_" + kAxes[a] + "_scale");
      dev.scales[a] = own.value_or(1.0);
    }
    dev.offset = readNumber(dev.dir + "/in_accel_offset").value_or(0.0);
    return dev;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> IIOCounts(double raw, double offset, double scale) {
  double counts = std::round((raw + offset) * scale / kStandardGravity * 65536.0);
  if (!std::isfinite(counts)) return std::nullopt;
  counts = std::clamp(counts, double{INT32_MIN}, double{INT32_MAX});
  return static_cast<int32_t>(counts);
}

IIOAccelerometer::IIOAccelerometer(base::Clock& clock) : clock_(clock) {}

void IIOAccelerometer::Detach() { writer_.Detach(); }

base::Status IIOAccelerometer::Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts) {
  writer_.Attach(ring, restarts);
  std::optional<iioDevice> dev = findDevice();
  if (!dev) {
    base::log::Debug("no iio accelerometer found");
    while (clock_.Sleep(std::chrono::hours(1), stop)) {
    }
    return {};
  }
  base::log::Debug("reading iio accelerometer", {{"device", dev->dir}});
  do {
    std::array<int32_t, 3> counts{};
    bool ok = true;
    for (size_t a = 0; a < kAxes.size() && ok; ++a) {
      std::optional<double> raw = readNumber(dev->rawPaths[a]);
      std::optional<int32_t> c = raw ? IIOCounts(*raw, dev->offset, dev->scales[a]) : std::nullopt;
      ok = c.has_value();
      if (ok) counts[a] = *c;
    }
    if (ok) writer_.Write(counts[0], counts[1], counts[2]);
  } while (clock_.Sleep(kPollInterval, stop));
  return {};
}

}  // namespace platform
