// How often the power, lid and USB triggers ask the platform for the hardware state.
#pragma once

#include <chrono>

namespace core {

inline constexpr std::chrono::seconds kHardwarePollInterval{2};

}  // namespace core
