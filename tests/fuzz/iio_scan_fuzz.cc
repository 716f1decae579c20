// The IIO scan decoder over whatever a device publishes: type strings and a scan's bytes.
// The input is up to four lines "INDEX TYPE" (the enabled scan elements) and then the
// bytes of one scan. Whatever they say, a layout keeps every element aligned and inside
// the scan, and a decoded value fits the bits its type declares.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "platform/linux/iio_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  std::vector<platform::IIOScanElement> elements;
  for (int line = 0; line < 4; ++line) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view text = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos) continue;
    uint32_t index = 0;
    if (std::from_chars(text.data(), text.data() + sp, index).ec != std::errc()) continue;
    auto type = platform::ParseIIOType(text.substr(sp + 1));
    if (!type) continue;
    if (type->bits == 0 || type->bits > type->storage || type->bits + type->shift > type->storage)
      abort();
    elements.push_back({index, *type});
  }
  std::span<const std::byte> scan(reinterpret_cast<const std::byte*>(in.data()), in.size());

  auto layout = platform::LayoutIIOScan(elements);
  for (size_t i = 0; layout && i < elements.size(); ++i) {
    const size_t bytes = elements[i].type.storage / 8;
    const size_t at = layout->offsets[i];
    if (at % bytes != 0 || at + bytes > layout->size) abort();
    auto v = platform::DecodeIIOValue(scan, at, elements[i].type);
    if (!v) continue;
    const unsigned bits = elements[i].type.bits;
    if (bits < 64) {
      const int64_t half = int64_t{1} << (bits - 1);  // bits <= 63: no overflow
      const bool fits = elements[i].type.is_signed ? (*v >= -half && *v <= half - 1)
                                                   : (*v >= 0 && *v <= 2 * (half - 1) + 1);
      if (!fits) abort();
    }
  }
  // Any offset, in range or not, is answered without reading outside the scan.
  for (const auto& e : elements) (void)platform::DecodeIIOValue(scan, scan.size() / 2, e.type);
  return 0;
}
