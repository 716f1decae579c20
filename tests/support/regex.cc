// GCC 12 at -O2 with the sanitizers reports -Wmaybe-uninitialized inside libstdc++'s
// regex compiler (a std::function member of a temporary _State it moves from), a false
// positive in library code. The warning is a middle-end one placed in libstdc++'s
// headers, so it can only be silenced for a whole translation unit: this one, which is
// why every test goes through these two functions instead of using <regex> itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "support/regex.h"

#include <regex>

namespace testutil {
namespace {

bool Run(const std::string& s, const std::string& pattern, std::vector<std::string>* groups,
         bool whole) {
  std::smatch m;
  std::regex re(pattern);
  bool ok = whole ? std::regex_match(s, m, re) : std::regex_search(s, m, re);
  if (ok && groups != nullptr) {
    groups->clear();
    for (const auto& g : m) groups->push_back(g.str());
  }
  return ok;
}

}  // namespace

bool RegexMatch(const std::string& s, const std::string& pattern,
                std::vector<std::string>* groups) {
  return Run(s, pattern, groups, true);
}

bool RegexSearch(const std::string& s, const std::string& pattern,
                 std::vector<std::string>* groups) {
  return Run(s, pattern, groups, false);
}

}  // namespace testutil
