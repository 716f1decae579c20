// The layout of an IIO buffer's scans and the decoding of one channel's value, from the
// text the kernel publishes in scan_elements/: each enabled channel's `_index` (its
// place in the scan) and `_type`, e.g. "le:s12/16>>4" (little-endian, signed, 12
// significant bits stored in 16, shifted right by 4).
//
// A scan holds the enabled channels in index order, each aligned to its storage size,
// and is padded to a multiple of its largest element, so that scans packed one after
// another keep every element aligned (the timestamp channel included).
//
// Pure functions of their input: the reader feeds them what the device says, which a
// broken driver or a fake tree can make anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

struct IIOChannelType {
  bool big_endian = false;
  bool is_signed = false;
  unsigned bits = 0;     // significant bits, 1..storage_bits
  unsigned storage = 0;  // storage bits: 8, 16, 32 or 64
  unsigned shift = 0;    // right shift before the significant bits; bits + shift <= storage

  bool operator==(const IIOChannelType&) const = default;
};

// "[be|le]:[s|u]BITS/STORAGE>>SHIFT"; nullopt for anything else, including repeated
// elements ("X2") and storage sizes a scan cannot hold.
std::optional<IIOChannelType> ParseIIOType(std::string_view text);

// One enabled scan element as the device describes it.
struct IIOScanElement {
  uint32_t index = 0;
  IIOChannelType type;
};

struct IIOScanLayout {
  size_t size = 0;              // bytes per scan, padding included
  std::vector<size_t> offsets;  // per element, in the order given to LayoutIIOScan
};

// Offsets of `elements` within a scan and the scan's size; nullopt when two elements
// share an index or there is none.
std::optional<IIOScanLayout> LayoutIIOScan(std::span<const IIOScanElement> elements);

// The value of one element whose storage starts at scan[offset]; nullopt when the
// element does not lie within `scan`.
std::optional<int64_t> DecodeIIOValue(std::span<const std::byte> scan, size_t offset,
                                      const IIOChannelType& type);

}  // namespace platform
