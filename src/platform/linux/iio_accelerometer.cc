#include "platform/linux/iio_accelerometer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/linux/host.h"
#include "platform/linux/iio_scan.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

constexpr double kStandardGravity = 9.80665;
constexpr std::array<const char*, 3> kAxes = {"x", "y", "z"};

struct iioDevice {
  std::string name;  // "iio:deviceN"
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

#ifdef O_NOATIME
constexpr int kNoAccessTime = O_NOATIME;
#else
constexpr int kNoAccessTime = 0;  // this backend also builds where there is no such flag
#endif

// One `_raw` attribute, kept open between polls and re-read from its start: sysfs
// produces a fresh value on every read at offset 0, so a poll costs one pread instead of
// an open, a read and a close. A failed read closes it, and the next poll opens the
// path again, so a device that goes away and comes back is picked up.
class RawAttr {
 public:
  std::string path;

  // The attribute's value; nullopt when it cannot be opened, read or parsed.
  std::optional<double> Read() {
    if (!fd_.valid()) {
      // Without an access time to update, a read touches no inode. Only the file's owner
      // (or root) may ask for that; anyone else opens it plainly.
      fd_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | kNoAccessTime));
      if (!fd_.valid() && errno == EPERM && kNoAccessTime != 0) {
        fd_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      }
    }
    if (!fd_.valid()) return std::nullopt;
    char buf[64];
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      fd_.Reset();
      return std::nullopt;
    }
    return base::ParseDecimal(trim(std::string_view(buf, static_cast<size_t>(n))));
  }

 private:
  base::UniqueFd fd_;
};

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
    dev.name = name;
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

// Writes a sysfs attribute of the device: the path is under the sysroot, which a test
// or a compromised tree may fill with anything, so no link is followed, nothing is
// created, and only a regular file is written.
base::Status writeAttr(const std::string& path, std::string_view value) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Errno("open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Errno("stat", path);
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  return base::WriteAll(fd.get(), value);
}

// A sysfs attribute's text, read without following a link; nullopt when it cannot be.
std::optional<std::string> readAttrNoFollow(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The device's buffer, set up for the three accel channels and enabled: scans are read
// from its device node until stop or until the node fails. Destroying it disables the
// buffer and the channels it enabled.
class bufferCapture {
 public:
  static constexpr int kFrequency = 100;
  static constexpr int kWatermark = 10;
  static constexpr int kLength = 128;  // room for several watermarks
  static constexpr size_t kScansPerRead = 64;

  // An error names the step that failed; whatever was set before it is undone.
  static base::Result<std::unique_ptr<bufferCapture>> Open(const iioDevice& dev) {
    std::unique_ptr<bufferCapture> c(new bufferCapture(dev));
    if (auto st = c->setUp(); !st) return std::unexpected(st.error());
    return c;
  }

  ~bufferCapture() {
    if (enabled_) (void)writeAttr(dev_.dir + "/buffer/enable", "0");
    for (const std::string& path : enabled_channels_) (void)writeAttr(path, "0");
  }

  bufferCapture(const bufferCapture&) = delete;
  bufferCapture& operator=(const bufferCapture&) = delete;

  // Hands the x, y and z of the whole scans of each read to onScans, in order, until
  // stop (success) or until reading the node fails or finds its end (an error).
  base::Status Run(std::stop_token stop,
                   const std::function<void(std::span<const std::array<int64_t, 3>>)>& onScans) {
    auto pipe = base::MakePipe();
    if (!pipe) return std::unexpected(pipe.error());
    auto& [wakeRead, wakeWrite] = *pipe;
    if (auto st = base::SetFdFlags(wakeWrite.get(), true); !st) return st;
    std::stop_callback onStop(stop, [fd = wakeWrite.get()] {
      char b = 1;
      (void)!::write(fd, &b, 1);
    });
    const size_t scan = layout_.size;
    std::vector<std::byte> buf(scan * kScansPerRead);
    std::vector<std::array<int64_t, 3>> scans;
    scans.reserve(kScansPerRead);
    size_t have = 0;
    while (!stop.stop_requested()) {
      pollfd p[2] = {{node_.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Errno("poll", node_path_);
      }
      if (stop.stop_requested()) break;
      if (p[0].revents == 0) continue;
      ssize_t n = ::read(node_.get(), buf.data() + have, buf.size() - have);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Errno("read", node_path_);
      }
      if (n == 0) return base::Fail(node_path_ + ": end of data");
      have += static_cast<size_t>(n);
      size_t at = 0;
      scans.clear();
      for (; have - at >= scan; at += scan) {
        std::span<const std::byte> one(buf.data() + at, scan);
        std::array<int64_t, 3> v{};
        bool ok = true;
        for (size_t a = 0; a < 3 && ok; ++a) {
          std::optional<int64_t> d = DecodeIIOValue(one, offsets_[a], types_[a]);
          ok = d.has_value();
          if (ok) v[a] = *d;
        }
        if (ok) scans.push_back(v);
      }
      if (!scans.empty()) onScans(scans);
      // A partial scan (a FIFO may deliver one) waits for the rest.
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
                buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
      have -= at;
    }
    return {};
  }

 private:
  explicit bufferCapture(const iioDevice& dev) : dev_(dev) {}

  std::string scanAttr(const std::string& element, const char* what) const {
    return dev_.dir + "/scan_elements/" + element + "_" + what;
  }

  base::Status setUp() {
    if (!isDir(dev_.dir + "/buffer") || !isDir(dev_.dir + "/scan_elements")) {
      return base::Fail("no buffer");
    }
    if (auto st = useTrigger(); !st) return st;
    std::optional<std::string> state = readAttrNoFollow(dev_.dir + "/buffer/enable");
    if (!state) return base::Fail("buffer/enable unreadable");
    if (*state != "0") return base::Fail("buffer already enabled by another reader");

    for (const char* axis : kAxes) {
      const std::string en = scanAttr(std::string("in_accel_") + axis, "en");
      if (readAttrNoFollow(en) == "1") continue;
      if (auto st = writeAttr(en, "1"); !st) return st;
      enabled_channels_.push_back(en);
    }
    if (auto st = layOut(); !st) return st;

    // Wishes: a device with a fixed rate or without a watermark still captures.
    for (const char* freq : {"/sampling_frequency", "/in_accel_sampling_frequency"}) {
      const std::string path = dev_.dir + freq;
      if (!isFile(path)) continue;
      if (auto st = writeAttr(path, std::to_string(kFrequency)); !st) {
        base::log::Debug("iio sampling frequency not set", {{"error", st.error()}});
      }
      break;
    }
    const std::string length = dev_.dir + "/buffer/length";
    if (auto now = readAttrNoFollow(length);
        now && base::ParseDecimal(*now).value_or(0) < kLength) {
      if (auto st = writeAttr(length, std::to_string(kLength)); !st) {
        base::log::Debug("iio buffer length not set", {{"error", st.error()}});
      }
    }
    if (auto st = writeAttr(dev_.dir + "/buffer/watermark", std::to_string(kWatermark)); !st) {
      base::log::Debug("iio buffer watermark not set", {{"error", st.error()}});
    }

    node_path_ = SysPath("/dev/" + dev_.name);
    node_ =
        base::UniqueFd(::open(node_path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!node_.valid()) return base::Errno("open", node_path_);
    struct stat st;
    if (::fstat(node_.get(), &st) != 0) return base::Errno("stat", node_path_);
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
      return base::Fail(node_path_ + " is not a device");
    }
    if (auto s = writeAttr(dev_.dir + "/buffer/enable", "1"); !s) return s;
    enabled_ = true;
    return {};
  }

  // The device's current trigger, or one of its own triggers ("<name>-devN") made
  // current.
  base::Status useTrigger() {
    const std::string current = dev_.dir + "/trigger/current_trigger";
    std::optional<std::string> now = readAttrNoFollow(current);
    if (!now) return base::Fail("no trigger");
    if (!now->empty()) return {};
    std::optional<std::string> name = readAttrNoFollow(dev_.dir + "/name");
    if (!name) return base::Fail("no trigger set and no device name");
    const std::string own =
        *name + "-dev" + dev_.name.substr(std::string_view("iio:device").size());
    const std::string devices = SysPath("/sys/bus/iio/devices");
    for (const std::string& entry : SortedDirNames(devices)) {
      if (!entry.starts_with("trigger")) continue;
      if (readAttrNoFollow(devices + "/" + entry + "/name") != own) continue;
      return writeAttr(current, own);
    }
    return base::Fail("no trigger set and none of the device's own");
  }

  // Every enabled scan element takes its place in the scan, the accel ones included.
  base::Status layOut() {
    std::vector<IIOScanElement> elements;
    std::array<size_t, 3> accel{};
    const std::string dir = dev_.dir + "/scan_elements";
    for (const std::string& entry : SortedDirNames(dir)) {
      if (!entry.ends_with("_en")) continue;
      const std::string element = entry.substr(0, entry.size() - 3);
      if (readAttrNoFollow(dir + "/" + entry) != "1") continue;
      std::optional<std::string> index = readAttrNoFollow(scanAttr(element, "index"));
      std::optional<std::string> type = readAttrNoFollow(scanAttr(element, "type"));
      std::optional<IIOChannelType> parsed = type ? ParseIIOType(*type) : std::nullopt;
      uint32_t i = 0;
      if (!index ||
          std::from_chars(index->data(), index->data() + index->size(), i).ec != std::errc() ||
          !parsed) {
        return base::Fail("scan element " + element + " unreadable");
      }
      for (size_t a = 0; a < kAxes.size(); ++a) {
        if (element == std::string("in_accel_") + kAxes[a]) accel[a] = elements.size() + 1;
      }
      elements.push_back({i, *parsed});
    }
    for (size_t seen : accel) {
      if (seen == 0) return base::Fail("accel scan elements not enabled");
    }
    std::optional<IIOScanLayout> layout = LayoutIIOScan(elements);
    if (!layout) return base::Fail("scan elements share an index");
    layout_ = *layout;
    for (size_t a = 0; a < 3; ++a) {
      offsets_[a] = layout_.offsets[accel[a] - 1];
      types_[a] = elements[accel[a] - 1].type;
    }
    return {};
  }

  const iioDevice& dev_;
  std::vector<std::string> enabled_channels_;
  bool enabled_ = false;
  IIOScanLayout layout_;
  std::array<size_t, 3> offsets_{};
  std::array<IIOChannelType, 3> types_{};
  std::string node_path_;
  base::UniqueFd node_;
};

}  // namespace

std::optional<int32_t> IIOCounts(double raw, double offset, double scale) {
  double counts = std::round((raw + offset) * scale / kStandardGravity * 65536.0);
  if (!std::isfinite(counts)) return std::nullopt;
  counts = std::clamp(counts, double{INT32_MIN}, double{INT32_MAX});
  return static_cast<int32_t>(counts);
}

IIOAccelerometer::IIOAccelerometer(base::Clock& clock) : clock_(clock) {}

void IIOAccelerometer::Detach() { writer_.Detach(); }

base::Status IIOAccelerometer::Run(std::stop_token stop, shm::RingBuffer* ring, int32_t restarts,
                                   sensor::BatchSignal* batches) {
  writer_.Attach(ring, restarts, batches);
  std::optional<iioDevice> dev = findDevice();
  if (!dev) {
    base::log::Debug("no iio accelerometer found");
    while (clock_.Sleep(std::chrono::hours(1), stop)) {
    }
    return {};
  }
  base::log::Debug("reading iio accelerometer", {{"device", dev->dir}});
  if (auto capture = bufferCapture::Open(*dev); capture) {
    base::log::Debug("capturing through the iio buffer", {{"device", dev->dir}});
    // One read's scans go into the ring as one batch.
    std::vector<sensor::Record> batch;
    batch.reserve(bufferCapture::kScansPerRead);
    base::Status ran = (*capture)->Run(stop, [&](std::span<const std::array<int64_t, 3>> scans) {
      batch.clear();
      for (const std::array<int64_t, 3>& raw : scans) {
        std::array<int32_t, 3> counts{};
        bool ok = true;
        for (size_t a = 0; a < kAxes.size() && ok; ++a) {
          std::optional<int32_t> c =
              IIOCounts(static_cast<double>(raw[a]), dev->offset, dev->scales[a]);
          ok = c.has_value();
          if (ok) counts[a] = *c;
        }
        if (ok) batch.push_back({counts[0], counts[1], counts[2]});
      }
      writer_.WriteBatch(batch);
    });
    capture->reset();
    if (stop.stop_requested()) return {};
    base::log::Debug("iio buffer capture ended, polling instead",
                     {{"error", ran ? base::Error("capture returned") : ran.error()}});
  } else {
    base::log::Debug("iio buffer unavailable, polling", {{"error", capture.error()}});
  }
  std::array<RawAttr, 3> raws;
  for (size_t a = 0; a < kAxes.size(); ++a) raws[a].path = dev->rawPaths[a];
  writer_.SignalEvery(kPollsPerSignal);
  do {
    std::array<int32_t, 3> counts{};
    bool ok = true;
    for (size_t a = 0; a < kAxes.size() && ok; ++a) {
      std::optional<double> raw = raws[a].Read();
      std::optional<int32_t> c = raw ? IIOCounts(*raw, dev->offset, dev->scales[a]) : std::nullopt;
      ok = c.has_value();
      if (ok) counts[a] = *c;
    }
    if (ok) {
      writer_.Write(counts[0], counts[1], counts[2]);
    } else {
      writer_.Flush();  // what came before a device that stops answering is not held back
    }
  } while (clock_.Sleep(kPollInterval, stop));
  return {};
}

}  // namespace platform
