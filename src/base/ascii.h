#pragma once
// ASCII case folding for protocol text (header names, schemes, keys, extensions). Only the
// letters A-Z and a-z change; every other byte, UTF-8 included, is left as it is, so the
// result never depends on the process locale. Header-only, so that parsers compiled on
// their own (fuzz targets) need no library.
#include <string>
#include <string_view>

namespace velmora::ascii {

constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// Equal apart from the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace velmora::ascii
