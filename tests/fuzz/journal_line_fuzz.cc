// A line of `journalctl --output=json`: any local user can put text in the journal.
#include <cstdint>

#include "fuzz_util.h"
#include "platform/linux/login_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const platform::ConsoleUidQuery console = [] { return std::optional<uint32_t>(1000); };
  (void)platform::LinuxMatchLoginLine(fuzz::Bytes(data, size), console);
  return 0;
}
