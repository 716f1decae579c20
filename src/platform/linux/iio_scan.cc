/*
 * Turns a channel's type text into checked fields, places channels within a scan, and extracts one
 * channel's integer from raw bytes. A parsed type goes into the elements handed to the layout, and
 * an offset from that layout goes to the decoder with the same type. The functions share no state
 * and answer nullopt for input they reject.
 */
#include "platform/linux/iio_scan.h"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace platform {
namespace {

// Consumes a decimal number at the front of `s`.
std::optional<unsigned> takeNumber(std::string_view& s) {
  unsigned v = 0;
  // A sign or leading space is an error here, as is a number too big for unsigned; `s` moves only
  // on success.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

bool takePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<IIOChannelType> ParseIIOType(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  IIOChannelType t;
  if (takePrefix(s, "be:")) {
    t.big_endian = true;
  } else if (!takePrefix(s, "le:")) {
    return std::nullopt;
  }
  if (takePrefix(s, "s")) {
    t.is_signed = true;
  } else if (!takePrefix(s, "u")) {
    return std::nullopt;
  }
  auto bits = takeNumber(s);
  if (!bits || !takePrefix(s, "/")) return std::nullopt;
  auto storage = takeNumber(s);
  if (!storage || !takePrefix(s, ">>")) return std::nullopt;
  auto shift = takeNumber(s);
  if (!shift || !s.empty()) return std::nullopt;
  if (*storage != 8 && *storage != 16 && *storage != 32 && *storage != 64) return std::nullopt;
  // bits is checked against storage first because the subtraction is unsigned and would wrap. With
  // 12 bits in 16, shifts 0 to 4 pass.
  if (*bits == 0 || *bits > *storage || *shift > *storage - *bits) return std::nullopt;
  t.bits = *bits;
  t.storage = *storage;
  t.shift = *shift;
  return t;
}

std::optional<IIOScanLayout> LayoutIIOScan(std::span<const IIOScanElement> elements) {
  if (elements.empty()) return std::nullopt;
  std::vector<size_t> order(elements.size());
  // Positions are sorted, not elements, so each offset lands at the caller's own position.
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return elements[a].index < elements[b].index; });
  IIOScanLayout layout;
  layout.offsets.resize(elements.size());
  size_t largest = 1;
  for (size_t i = 0; i < order.size(); ++i) {
    const IIOScanElement& e = elements[order[i]];
    if (i > 0 && elements[order[i - 1]].index == e.index) return std::nullopt;
    const size_t bytes = e.type.storage / 8;
    if (bytes == 0) return std::nullopt;
    // Rounds up to a multiple of the element's size: after 2 bytes, an 8-byte element starts at (2
    // + 7) / 8 * 8 = 8.
    layout.size = (layout.size + bytes - 1) / bytes * bytes;
    layout.offsets[order[i]] = layout.size;
    layout.size += bytes;
    largest = std::max(largest, bytes);
  }
  layout.size = (layout.size + largest - 1) / largest * largest;
  return layout;
}

std::optional<int64_t> DecodeIIOValue(std::span<const std::byte> scan, size_t offset,
                                      const IIOChannelType& type) {
  const size_t bytes = type.storage / 8;
  if (bytes == 0 || bytes > 8 || type.bits == 0 || type.bits + type.shift > type.storage ||
      offset > scan.size() || scan.size() - offset < bytes) {
    return std::nullopt;
  }
  uint64_t raw = 0;
  for (size_t i = 0; i < bytes; ++i) {
    // Takes the most significant byte first in either order: little-endian 00 FF gives 0xFF00.
    const size_t at = type.big_endian ? i : bytes - 1 - i;
    raw = (raw << 8) | std::to_integer<uint64_t>(scan[offset + at]);
  }
  raw >>= type.shift;
  // Shifting a 64-bit value by 64 is undefined, so full-width values skip the mask.
  if (type.bits < 64) raw &= (uint64_t{1} << type.bits) - 1;
  // For s12/16>>4, 0xFF00 becomes 0xFF0; bit 11 is set, so the result is -16.
  if (type.is_signed && type.bits < 64 && (raw >> (type.bits - 1)) != 0) {
    raw |= ~((uint64_t{1} << type.bits) - 1);  // sign extension
  }
  return static_cast<int64_t>(raw);
}

}  // namespace platform
