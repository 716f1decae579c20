/*
 * Membership and equality both rely on Add admitting known names once each.
 */
#include "accel/detector/event.h"

#include <algorithm>

namespace detector {

SourceSet::SourceSet(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) Add(name);
}

bool SourceSet::Add(std::string_view name) {
  const auto known = std::find(kMethodNames.begin(), kMethodNames.end(), name);
  if (known == kMethodNames.end()) return false;
  // Stores the constant's view, not the caller's, whose text may not live as long.
  if (!Contains(name)) names_[n_++] = *known;
  return true;
}

bool SourceSet::Contains(std::string_view name) const {
  return std::find(begin(), end(), name) != end();
}

bool operator==(const SourceSet& a, const SourceSet& b) {
  // Names are distinct, so equal sizes make one-way containment enough.
  return a.size() == b.size() &&
         std::all_of(a.begin(), a.end(), [&](std::string_view n) { return b.Contains(n); });
}

}  // namespace detector
