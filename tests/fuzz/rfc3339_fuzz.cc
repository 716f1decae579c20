// RFC 3339 timestamps: the export filters' "since" and "until" come from clients, and
// the event log's timestamps from a file the console user can edit.
#include <cstdint>
#include <cstdlib>

#include "base/time_format.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = base::ParseRFC3339(fuzz::Bytes(data, size));
  if (t) {
    // Whatever parses must survive formatting and parsing again unchanged.
    auto again = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    if (!again || *again != *t) abort();
  }
  return 0;
}
