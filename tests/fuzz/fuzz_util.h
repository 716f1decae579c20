// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/dirs.h"

namespace fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private directory that lives as long as the fuzzing process; the fuzzer ends the
// process with exit(), so it is removed by nobody but the system's temp cleaner. Kept
// under $TMPDIR (else /tmp) and tiny; a long run is much faster on a tmpfs.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = base::TempDir() + "/korvalen-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace fuzz
