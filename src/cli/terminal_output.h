// What the terminal loop writes: event log records and the live readings line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/types.h"

namespace cli {

// "[" + width cells (full blocks up to amplitude/full_scale, light shade after) + "]",
// green below 0.2 of full scale, yellow below 0.5, red above, colour reset at the end.
std::string amplitudeBar(int width, double amplitude, double full_scale);

// "X: +0.001g  Y: ...  |  amp: 1.000g  [bar]", without the line erase in front.
std::string LiveLine(const core::RawReading& r);

// The log record of one event: "motion detected" or "trigger event".
void logEvent(const core::Event& e);

// How lists and maps appear inside a log record: [a b] and map[k:v k2:v2].
std::string LogList(const std::vector<std::string>& items);
std::string LogMap(const std::map<std::string, std::string>& m);

}  // namespace cli
