/*
 * Lists USB devices by walking the sorted sysfs directory and turning each entry that has both ids
 * into one record of the caller's array. Every attribute goes through ReadTrimmedFile, so a device
 * unplugged during the walk just reads as missing.
 */
#include "platform/linux/usb_devices.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/sysfs_files.h"
#include "platform/sysroot.h"

namespace platform {

namespace {

std::optional<int32_t> readHexID(const std::string& path) {
  auto text = ReadTrimmedFile(path);
  if (!text || text->empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 16);
  // from_chars stops at the first character that is not a hex digit, so the end test rejects
  // trailing text and a "0x" prefix; "1d6b" gives 7531.
  if (ec != std::errc() || end != text->data() + text->size() || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

// Copies s into a NUL-terminated field of `size` bytes without splitting a UTF-8
// sequence, so a long product name never turns into invalid text.
void copyName(std::string_view s, char* out, size_t size) {
  // One byte is kept for the NUL, so size must be at least 1. s[n] is the first byte dropped:
  // while it is a UTF-8 continuation byte, n moves back. With size 4, "abé" (4 bytes) starts at n
  // = 3 and is cut to "ab".
  size_t n = std::min(s.size(), size - 1);
  if (n < s.size()) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

}  // namespace

int LinuxListUSBDevices(usb_device_info* devices, int capacity) {
  if (devices == nullptr || capacity < 1) return 0;
  const std::string dir = SysPath("/sys/bus/usb/devices");
  int filled = 0;
  for (const std::string& name : SortedDirNames(dir)) {
    if (filled >= capacity) break;
    if (name.find(':') != std::string::npos) continue;
    const std::string dev = dir + "/" + name;
    auto vendor = readHexID(dev + "/idVendor");
    auto product = readHexID(dev + "/idProduct");
    if (!vendor || !product) continue;
    // A slot is taken only once both ids are known, so skipped entries leave no gaps.
    usb_device_info& info = devices[filled++];
    info.vendor_id = *vendor;
    info.product_id = *product;
    copyName(ReadTrimmedFile(dev + "/product").value_or(""), info.name, sizeof info.name);
  }
  return filled;
}

}  // namespace platform
