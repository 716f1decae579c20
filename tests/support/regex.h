// Regular-expression checks for tests (ECMAScript syntax), compiled in one place: see
// regex.cc for why.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Whether the whole of `s` matches `pattern`; fills `groups` (0 is the whole match)
// when given and it matches.
bool RegexMatch(const std::string& s, const std::string& pattern,
                std::vector<std::string>* groups = nullptr);
// Whether some part of `s` matches `pattern`; `groups` as for RegexMatch.
bool RegexSearch(const std::string& s, const std::string& pattern,
                 std::vector<std::string>* groups = nullptr);

}  // namespace testutil
