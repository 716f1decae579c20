/*
 * Serves the embedded alarm sounds by exact name, through a linear search.
 */
#include "sounds/sounds.h"

#include <array>

#include <fmt/format.h>

#include "sounds/embedded_files.h"

namespace sounds {

namespace {

// Get searches internal::kEmbeddedFiles instead, so a name listed here can be fetched only if that
// table has it too.
constexpr std::array<std::string_view, 3> kNames = {"alarm_urgent.wav", "alarm_siren.wav",
                                                    "alarm_beep.wav"};

}  // namespace

std::span<const std::string_view> Names() { return kNames; }

base::Result<std::string_view> Get(std::string_view name) {
  for (const auto& f : internal::kEmbeddedFiles) {
    if (f.name == name) return f.data;
  }
  return base::Fail(fmt::format("open {}: file does not exist", name));
}

}  // namespace sounds
