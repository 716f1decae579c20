// The configuration file, which belongs to the user at the console. Decoded as Load
// does: parse, decode over the defaults, apply the lower bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = base::json::Parse(fuzz::Bytes(data, size));
  if (!json) return 0;
  config::Config c = config::DefaultConfig();
  if (!config::DecodeInto(*json, c)) return 0;
  config::sanitize(c);
  // What Save writes must load back as the same record.
  auto written = base::json::Parse(config::Encode(c, 2));
  if (!written) abort();
  config::Config back = config::DefaultConfig();
  // An empty profile is left out of the file, so it reads back as the default's.
  if (c.Profile.empty()) back.Profile.clear();
  if (!config::DecodeInto(*written, back) || !(back == c)) {
    fprintf(stderr, "wrote:\n%s\nread back:\n%s\n", config::Encode(c, 2).c_str(),
            config::Encode(back, 2).c_str());
    abort();
  }
  return 0;
}
