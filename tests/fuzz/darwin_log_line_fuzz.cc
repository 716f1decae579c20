// A line of `log stream --style ndjson` on macOS.
#include <cstdint>

#include "fuzz_util.h"
#include "platform/darwin/login_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)platform::DarwinMatchLoginLine(fuzz::Bytes(data, size));
  return 0;
}
