// ASCII letter case. Names the program compares without regard to case (JSON keys,
// command names, sound names, log words) are ASCII; bytes outside A-Z never change,
// and no locale is consulted.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

// a == b, ignoring ASCII letter case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `needle` occurs in `haystack`, ignoring ASCII letter case.
constexpr bool ContainsFold(std::string_view haystack, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFold(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace base
