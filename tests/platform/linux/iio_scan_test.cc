#include "platform/linux/iio_scan.h"

#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using T = IIOChannelType;

TEST(IIOScan, ParsesTypeStrings) {
  struct Case {
    const char* text;
    std::optional<T> want;
  };
  for (const Case& c : {
           Case{"le:s12/16>>4", T{false, true, 12, 16, 4}},
           Case{"be:u16/16>>0", T{true, false, 16, 16, 0}},
           Case{"le:s64/64>>0\n", T{false, true, 64, 64, 0}},  // as read from sysfs
           Case{"le:u8/8>>0", T{false, false, 8, 8, 0}},
           Case{"", std::nullopt},
           Case{"xx:s12/16>>4", std::nullopt},
           Case{"le:x12/16>>4", std::nullopt},
           Case{"le:s12/12>>0", std::nullopt},  // no such storage
           Case{"le:s17/16>>0", std::nullopt},  // more bits than storage
           Case{"le:s12/16>>5", std::nullopt},  // shifted out of the storage
           Case{"le:s0/16>>0", std::nullopt},
           Case{"le:s12/16X2>>4", std::nullopt},  // repeated elements are not read
           Case{"le:s12/16>>4junk", std::nullopt},
           Case{"le:s12/16", std::nullopt},
           Case{"le:s-1/16>>0", std::nullopt},
       }) {
    EXPECT_EQ(ParseIIOType(c.text), c.want) << c.text;
  }
}

TEST(IIOScan, DecodesByEndiannessSignBitsAndShift) {
  auto b = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int x : v) out.push_back(static_cast<std::byte>(x));
    return out;
  };
  struct Case {
    const char* type;
    std::vector<std::byte> scan;
    size_t offset;
    std::optional<int64_t> want;
  };
  for (const Case& c : {
           Case{"le:s12/16>>4", b({0xF0, 0xFF}), 0, -1},
           Case{"le:s12/16>>4", b({0x10, 0x00}), 0, 1},
           Case{"le:s12/16>>4", b({0x0F, 0x80}), 0, -2048},  // low nibble is not data
           Case{"be:s16/16>>0", b({0x80, 0x00}), 0, -32768},
           Case{"le:u16/16>>0", b({0x00, 0x80}), 0, 32768},
           Case{"be:u12/16>>4", b({0x12, 0x34}), 0, 0x123},
           Case{"le:s10/16>>0", b({0xFF, 0xFF}), 0, -1},  // bits above the value ignored
           Case{"le:s64/64>>0", b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0, -1},
           Case{"le:s32/32>>0", b({0, 0, 0, 0, 0xE8, 0x03, 0, 0}), 4, 1000},
           Case{"le:s32/32>>0", b({0, 0, 0, 0, 0xE8, 0x03, 0}), 4, std::nullopt},  // cut short
           Case{"le:u8/8>>0", b({1, 2}), 2, std::nullopt},
           Case{"le:u8/8>>0", b({1, 2}), 99, std::nullopt},
       }) {
    std::optional<T> t = ParseIIOType(c.type);
    ASSERT_TRUE(t) << c.type;
    EXPECT_EQ(DecodeIIOValue(c.scan, c.offset, *t), c.want) << c.type << " at " << c.offset;
  }
}

TEST(IIOScan, LaysElementsOutByIndexAlignedToTheirStorage) {
  const T s16{false, true, 12, 16, 4}, u8{false, false, 8, 8, 0}, s32{false, true, 32, 32, 0},
      ts{false, true, 64, 64, 0};
  struct Case {
    std::vector<IIOScanElement> elements;
    std::optional<size_t> size;
    std::vector<size_t> offsets;
  };
  for (const Case& c : {
           // x, y, z and the timestamp: the timestamp aligned to 8, as the kernel does.
           Case{{{0, s16}, {1, s16}, {2, s16}, {3, ts}}, 16, {0, 2, 4, 8}},
           // Offsets follow the index, not the order the elements were listed in.
           Case{{{3, ts}, {2, s16}, {0, s16}, {1, s16}}, 16, {8, 4, 0, 2}},
           Case{{{0, u8}, {1, s32}}, 8, {0, 4}},
           Case{{{0, s16}, {1, u8}}, 4, {0, 2}},                // padded to its largest element
           Case{{{5, s16}, {9, s16}, {7, s16}}, 6, {0, 4, 2}},  // gaps in the indices
           Case{{{0, s16}, {0, s16}}, std::nullopt, {}},
           Case{{}, std::nullopt, {}},
       }) {
    std::optional<IIOScanLayout> got = LayoutIIOScan(c.elements);
    ASSERT_EQ(got.has_value(), c.size.has_value());
    if (!got) continue;
    EXPECT_EQ(got->size, *c.size);
    EXPECT_EQ(got->offsets, c.offsets);
  }
}

}  // namespace
}  // namespace platform
